"""The console program's stops: SIGINT, SIGQUIT, SIGTERM and SIGHUP each end "pelto" within
a bound far below the index contact's time-outs, with exit status 0, whatever it waits for:
its client being built, a name server that never answers, an index server that accepts and
never replies, an index address that swallows every packet; online, it says "UserQuit"
first. An output whose reader has gone does not end it (no SIGPIPE death before its
goodbye). A second copy that logs in while the first holds tap1 cannot open the device: it
says "UserQuit" for its own registration and exits 5, and the first, logged in elsewhere,
exits 6.

    P-srv   stand-in: index 198.18.0.1:80 (answers), 198.18.0.2:80 (accepts, never
            replies); rs1 198.18.0.11:1800; 198.18.0.99 black hole (drops everything)
      |  underlay bridge 198.18.0.0/15
    P-on    198.18.1.1  pelto alice.conf: index names -> 198.18.0.1, logs in, tap1
    P-dns   198.18.1.2  pelto alice.conf: its name server never answers, no name mapped
    P-quiet 198.18.1.3  pelto alice.conf: index names -> 198.18.0.2
    P-hole  198.18.1.4  pelto alice.conf: index names -> 198.18.0.99
    P-pipe  198.18.1.5  pelto bob.conf, its output on a pipe that the test closes
    P-dup   198.18.1.6  pelto carol.conf twice
"""

import hashlib
import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group, wait_for  # noqa: E402

INDEX_HOSTS = {"index1.lanweave.example": "main", "index2.lanweave.example": "backup"}
DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()
SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
# From the signal to the exit. A stop that waits for a look-up, a connection or an index
# reply waits 5 to 30 s; a kept stop ends the program within a pass or two.
STOP_BOUND_S = 3.0
TCP_ESTABLISHED, TCP_SYN_SENT = "01", "02"


def write_settings(lab, user):
    path = os.path.join(lab.workdir, user + ".conf")
    with open(path, "w", encoding="latin-1") as f:
        f.write("groupname=g1\nusername=%s\npasswd=%s\n" % (user, DIGEST))
    return path


def catches_stop_signals(pid):
    """True once the process is the console program and has its stop handlers (SigCgt)."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() != "pelto":
                return False
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    caught = int(line.split()[1], 16)
                    return all(caught & (1 << (s - 1)) for s in SIGNALS)
    except OSError:
        pass
    return False


def process_state(pid):
    """The state letter of /proc/PID/stat ("T" stopped), "" when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def has_socket(pid):
    """Whether the process holds a socket; the client's UDP socket is its first."""
    fds = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith("socket:"):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def tcp_to(pid, ip, state):
    """True when the process's namespace has a TCP socket to ip:80 in state (hex)."""
    want = "%08X:0050" % int.from_bytes(bytes(int(x) for x in ip.split(".")), "little")
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return False
    return any(r[2] == want and r[3] == state for r in rows)


def tap1(host):
    r = host.run(["ip", "-o", "link", "show", "dev", "tap1"], check=False)
    return r.stdout if r.returncode == 0 else ""


class ConsoleStopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pelto = netlab.program("pelto")
        if cls.pelto is None:
            raise unittest.SkipTest("pelto not built")
        cls.shim = netlab.built_file("libstop_signal_shim.so")
        if cls.shim is None:
            raise unittest.SkipTest("the stop shim is not built")
        cls.lab = lab = Lab(index_hosts=INDEX_HOSTS)
        try:
            users = {u: "pw" for u in ("alice", "bob", "carol")}
            cls.svc = lab.start_service(groups={"g1": group("10.1.0.0/24", users)})
            cls.svc.index_mode("silent", (netlab.INDEX2_IP, 80))
            lab.black_hole(netlab.BLACKHOLE_IP)
            cls.on = lab.add_client("on")
            cls.dns = lab.add_client("dns")
            cls.resolver = cls.dns.silent_resolver()
            cls.quiet = lab.add_client("quiet")
            cls.quiet.write_hosts({n: netlab.INDEX2_IP for n in INDEX_HOSTS})
            cls.hole = lab.add_client("hole")
            cls.hole.write_hosts({n: netlab.BLACKHOLE_IP for n in INDEX_HOSTS})
            cls.pipe = lab.add_client("pipe")
            cls.dup = lab.add_client("dup")
        except BaseException:
            lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        if cls.lab.leftovers():
            raise AssertionError("left over: %r" % cls.lab.leftovers())

    def registered(self, user, since):
        """The first "Register" of user recorded since the time.time() since."""
        return self.svc.wait_record(ev="rx", msg="Register", timeout=15,
                                    t=lambda t: t >= since,
                                    fields=lambda f: f[:2] == ["g1", user])

    def user_quit(self, peer, timeout):
        return self.svc.wait_record(ev="rx", msg="UserQuit", peer=peer, timeout=timeout)

    # -- stops -------------------------------------------------------------------------
    # Each phase starts pelto and returns it once it waits where the phase says, with what
    # to do right after the stop signal.
    def started(self, host, conf, name):
        p = host.spawn([self.pelto, conf], name=name)
        self.assertTrue(wait_for(lambda: catches_stop_signals(p.pid), 10, step=0.01),
                        "no stop handlers: " + p.output()[-2000:])
        return p, lambda: None

    def being_built(self, host, conf, name):
        """Stopped (SIGSTOP) after it has its stop handlers and before its client has its
        socket, so while the client is being built; the signal is taken when it goes on.
        The moment lasts milliseconds, too short to catch from outside on a busy machine:
        a shim preloaded into the program stops it there itself."""
        env = ["LD_PRELOAD=" + self.shim, "STOP_SHIM_AT=socket",
               "STOP_SHIM_SIGNAL=%d" % signal.SIGSTOP,
               # the shim comes before the sanitizer runtime in the sanitizer tree
               "ASAN_OPTIONS=%s:verify_asan_link_order=0" % os.environ.get("ASAN_OPTIONS", "")]
        # env hands the shim to the program alone, not to the namespace's "ip netns exec"
        p = host.spawn(["env"] + env + [self.pelto, conf], name=name)
        self.assertTrue(wait_for(lambda: process_state(p.pid) == "T", 20, step=0.01),
                        "pelto did not stop where its client is built: " + p.output()[-2000:])
        self.assertTrue(catches_stop_signals(p.pid), "stopped before its stop handlers")
        self.assertFalse(has_socket(p.pid), "stopped after its client had a socket")
        return p, lambda: os.kill(p.pid, signal.SIGCONT)

    def in_look_up(self, host, conf, name):
        before = self.resolver.queries
        p, go_on = self.started(host, conf, name)
        self.assertTrue(wait_for(lambda: self.resolver.queries > before, 10),
                        "no name query: " + p.output()[-2000:])
        return p, go_on

    def connecting(self, ip, state):
        def phase(host, conf, name):
            p, go_on = self.started(host, conf, name)
            self.assertTrue(wait_for(lambda: tcp_to(p.pid, ip, state), 10),
                            "no connection to %s: %s" % (ip, p.output()[-2000:]))
            return p, go_on
        return phase

    def online(self, host, conf, name):
        p, go_on = self.started(host, conf, name)
        p.wait_output("Login Success!", timeout=15)
        return p, go_on

    def test_each_stop_signal_ends_the_program_at_once_whatever_it_waits_for(self):
        phases = [
            # Its constructor starts the index contact; here the look-up never ends.
            ("while the client is built", self.dns, self.being_built),
            ("look-up", self.dns, self.in_look_up),
            ("query, silent index", self.quiet,
             self.connecting(netlab.INDEX2_IP, TCP_ESTABLISHED)),
            ("query, black hole", self.hole,
             self.connecting(netlab.BLACKHOLE_IP, TCP_SYN_SENT)),
            ("online", self.on, self.online),
        ]
        conf = write_settings(self.lab, "alice")
        for phase, host, start in phases:
            for sig in SIGNALS:
                with self.subTest(phase=phase, signal=sig.name):
                    since = time.time()
                    p, go_on = start(host, conf, "alice-%s" % sig.name)
                    try:
                        reg = self.registered("alice", since) if phase == "online" else None
                        begin = time.monotonic()
                        os.kill(p.pid, sig)
                        go_on()
                        code = p.wait(STOP_BOUND_S)
                        took = time.monotonic() - begin
                        self.assertEqual(code, 0, "%s after %.1f s:\n%s"
                                         % (code, took, p.output()[-3000:]))
                        self.assertLess(took, STOP_BOUND_S)
                        if reg is not None:
                            q = self.user_quit(reg["peer"], timeout=3)
                            self.assertEqual(q["fields"][:2], ["g1", "alice"])
                    finally:
                        p.stop(timeout=1.0)

    # -- a closed output ---------------------------------------------------------------
    def test_an_output_whose_reader_has_gone_does_not_end_the_program(self):
        host = self.pipe
        since = time.time()
        popen = subprocess.Popen(host.prefix + [self.pelto, write_settings(self.lab, "bob")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        p = netlab.Proc(popen, os.devnull, "bob")
        self.lab.pids.append(popen.pid)
        self.lab.procs.append(p)
        seen = b""
        deadline = time.monotonic() + 15
        while b"Login Success!" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([popen.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(popen.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        self.assertIn(b"Login Success!", seen)
        reg = self.registered("bob", since)
        # The reader goes, as "tee" does when the same ^C ends it; the next writes fail.
        popen.stdout.close()
        time.sleep(0.3)
        self.assertIsNone(popen.poll(), "ended when its reader went")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(STOP_BOUND_S), 0)
        q = self.user_quit(reg["peer"], timeout=3)
        self.assertEqual(q["fields"][:2], ["g1", "bob"])

    # -- a second copy while the first holds tap1 --------------------------------------
    def test_a_second_copy_that_cannot_open_tap1_says_goodbye(self):
        host = self.dup
        conf = write_settings(self.lab, "carol")
        since = time.time()
        first = host.spawn([self.pelto, conf], name="first")
        first.wait_output("Login Success!", timeout=15)
        reg1 = self.registered("carol", since)
        self.assertNotEqual(tap1(host), "")
        # The stand-in tells the first copy it is logged in elsewhere as it answers the
        # second; a first copy quick to end would free tap1 before the second opens it.
        # Held stopped, it keeps tap1 until the second has failed, and reads the news then.
        os.kill(first.pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_for(lambda: process_state(first.pid) == "T", 5, step=0.01))
            since = time.time()
            second = host.spawn([self.pelto, conf], name="second")
            reg2 = self.registered("carol", since)
            self.assertNotEqual(reg2["peer"], reg1["peer"])     # a port of its own
            # The stand-in moved carol to the second copy, which then fails on tap1.
            self.assertEqual(second.wait(10), 5, second.output()[-3000:])
            self.assertIn("Can not open virtual NIC card!", second.output())
            q = self.user_quit(reg2["peer"], timeout=3)
            self.assertEqual(q["fields"][:2], ["g1", "carol"])
            self.assertIsNone(self.svc.wait_member("carol", present=False, timeout=3))
        finally:
            os.kill(first.pid, signal.SIGCONT)
        self.assertEqual(first.wait(5), 6, first.output()[-3000:])
        self.assertEqual(self.svc.records(ev="rx", msg="UserQuit", peer=reg1["peer"]), [])


if __name__ == "__main__":
    netlab.main()
