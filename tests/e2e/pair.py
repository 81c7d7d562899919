"""Two console clients of one group in a lab (tests/e2e/netlab.py), logged in at the
stand-in and reaching each other's virtual addresses: shared by the data-plane tests and
by tools/demo.sh. Test infrastructure, not part of the client.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge (or a LAN segment behind a router, for lan=...)
    P-c1: pelto as alice (10.1.0.5)     P-c2: pelto as bob (10.1.0.6)

Run as a program (root), it is the demonstration: both log in, alice pings bob, and it
prints what it saw.
"""

import hashlib
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group  # noqa: E402

DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()
VIPS = {"alice": "10.1.0.5", "bob": "10.1.0.6"}
# The line of a client's output that gives its login's result.
LOGIN_RESULT = re.compile(r"^(AuthResult=|Login failed)", re.M)


def settings(lab, user, force_forward=0, extra=""):
    path = os.path.join(lab.workdir, user + ".conf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="latin-1") as f:
        f.write("groupname=g1\nusername=%s\npasswd=%s\nForceForward=%d\nenable_encrypt=0\n%s"
                % (user, DIGEST, force_forward, extra))
    return path


def service(lab, feature_level="2", isp="1", extra_users=None):
    users = {u: {"password": "pw", "ip": ip} for u, ip in VIPS.items()}
    users.update(extra_users or {})
    return lab.start_service(groups={"g1": group("10.1.0.0/24", users,
                                                 auth={"feature_level": feature_level,
                                                       "isp": isp})},
                             servers=["rs1"])


def wait_vip(host, vip, timeout=30.0):
    """True once the namespace's TAP interface carries the virtual address."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = host.run(["ip", "-4", "-o", "addr", "show"], check=False)
        if (" %s/" % vip) in r.stdout:
            return True
        time.sleep(0.2)
    return False


def start_client(lab, pelto, name, user, force_forward=0, lan=None, extra=""):
    host = lab.add_client(name, lan=lan)
    proc = host.spawn([pelto, settings(lab, user, force_forward, extra)], name=user)
    return host, proc


def ping(host, vip, count=3, deadline_s=15):
    """Ping from host to vip; returns the CompletedProcess (bounded in count and time)."""
    return host.run(["ping", "-n", "-c", str(count), "-i", "0.5", "-W", "2", "-w", str(deadline_s), vip],
                    timeout=deadline_s + 5, check=False)


def ping_until(host, vip, attempts=6):
    """Pings until one round has every reply (the first frames may meet no path yet)."""
    r = None
    for _ in range(attempts):
        r = ping(host, vip)
        if r.returncode == 0:
            return r
        time.sleep(1)
    return r


def demo():
    why = netlab.can_run()
    if why:
        print("demo: " + why)
        return 77
    pelto = netlab.program("pelto")
    if pelto is None:
        print("demo: the console program pelto is not built")
        return 1
    with Lab(index_hosts=Lab.DEFAULT_INDEX_HOSTS) as lab:
        service(lab)
        c1, p1 = start_client(lab, pelto, "c1", "alice")
        c2, p2 = start_client(lab, pelto, "c2", "bob")
        for host, proc, user in ((c1, p1, "alice"), (c2, p2, "bob")):
            ok = wait_vip(host, VIPS[user])
            # The client writes its output in blocks, so its login lines may reach the log
            # after the address reaches the device: wait a little for the result line.
            try:
                proc.wait_output(LOGIN_RESULT, timeout=10)
            except TimeoutError:
                pass
            lines = proc.output().splitlines()
            for line in lines:
                if line.startswith("Send Register msg"):
                    print("demo: %s says: %s" % (user, line))
            results = [line for line in lines if LOGIN_RESULT.match(line)]
            print("demo: %s's login result: %s" % (user, results[-1] if results else
                                                   "none in its output"))
            print("demo: %s %s online with virtual address %s" % (user, "is" if ok else "is NOT",
                                                                  VIPS[user]))
            if not ok:
                print(proc.output()[-3000:])
                return 1
        r = ping_until(c1, VIPS["bob"])
        print("demo: alice pings bob at %s:" % VIPS["bob"])
        print(r.stdout.rstrip())
        relayed = len(lab.service.records(ev="rx", msg="DataMsg"))
        print("demo: frames relayed by the server: %d; the rest went directly" % relayed)
        result = 0 if r.returncode == 0 else 1
    print("demo: network namespaces and processes removed")
    print("demo: %s" % ("ping replies across the virtual LAN" if result == 0 else "FAILED"))
    return result


if __name__ == "__main__":
    sys.exit(demo())
