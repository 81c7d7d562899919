"""Network-namespace harness for end-to-end tests: builds a private test network, runs
the stand-in service and client processes in it, and always takes it all down again.
It needs root (ip netns); it is test infrastructure, not part of the client.

Layout (every name carries the lab's unique prefix P = "lw<pid><3 letters>"):

                        P-hub: bridge "ul" (underlay 198.18.0.0/15)
        +-------------------+-------------------+---------------------+
        |                   |                   |                     |
   P-srv eth0          P-c1 eth0           P-c2 eth0            P-r-lan1 eth0 198.18.2.1
   198.18.0.1 index    198.18.1.1          198.18.1.2                 | (forwards)
   198.18.0.2 index2                                            P-r-lan1 lan0 192.168.77.254
   198.18.0.11.. rs1..                                                 |
   198.18.0.250 forger                                    P-hub: bridge "lan1" (192.168.77.0/24)
                                                              +--------+--------+
                                                          P-c3 eth0         P-c4 eth0
                                                          192.168.77.1      192.168.77.2

Servers sit outside every virtual subnet; each client namespace has its veth named eth0;
a LAN segment gives its clients private addresses behind a router (no NAT), with routes
to it in every underlay namespace. add_nat_client puts one client behind a masquerading
router of its own (198.18.3.N on the underlay, 192.168.(80+N).0/24 behind it);
add_mapped_client gives such a router fixed port mappings instead, and add_mapped_lan puts
two clients behind one such router, which hairpins the mapped one's forward for the other.

API (see each docstring):
    with Lab() as lab:      # index_hosts={name: "main"|"backup"|ip}; default: the
                            # client's built-in names (Lab.DEFAULT_INDEX_HOSTS)
        svc = lab.start_service(groups={"g1": group("10.1.0.0/24",
                                                    {"alice": "pw", "bob": "pw"})},
                                servers=["rs1", "rs2"], rules=[...], retries=30)
        c1 = lab.add_client("c1")                   # or add_client("c3", lan="lan1")
        c3 = lab.add_client("c3", listed_first="192.168.81.2")  # eth0 lists that first
        n1 = lab.add_nat_client("n1", random_ports=False)   # behind its own NAT router
        n2 = lab.add_mapped_client("n2", udp_port, forward_port, out_port)
        a, b = lab.add_mapped_lan("l1", "a", "b", udp_port, forward_port, out_port)
        p = c1.spawn([client_binary, ...], name="alice")   # killed at teardown
        c1.run(["ip", "addr"])                      # bounded, returns CompletedProcess
        peer = c1.raw_peer()                        # RawPeer with its socket in c1
        dns = c1.silent_resolver()                  # before spawn: names go unanswered
        lab.black_hole(netlab.BLACKHOLE_IP)         # an address that swallows everything
        svc.wait_record(ev="rx", msg="Register", peer=lambda p: p.startswith(c1.ip))
        svc.wait_member("alice"); svc.messages("HearBeat"); svc.records(ev="tx", kind="D")
        svc.server_quit("alice"); svc.kick_out_you("alice", mode="1")
        svc.tm_kick_off_you("alice"); svc.update_your_ip_port("alice", ip, port)
        svc.send("AnyMsg", [fields], to={"user": "alice"}, from_=(netlab.FORGER_IP, 1800))
        svc.mute("rs1", "all"|"noack"|"noreply"|None); svc.index_mode("down", addr)
        svc.set(["groups", "g1", "users", "alice", "refuse"], {"code": "50", "times": 1})
    # everything is gone here: namespaces, links, processes, /etc/netns/P-* dirs

Tests call netlab.main() (skips with exit code 77 unless root with ip netns), and find
built programs with program("name") (searched under $LAN_BUILD_DIR).
"""

import atexit
import ctypes
import os
import random
import re
import shutil
import socket
import signal
import string
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
import lanwire  # noqa: E402,F401  (re-exported for tests)
from standin_ctl import RawPeer, ServiceError, ServiceProcess  # noqa: E402,F401

SKIP = 77
INDEX_IP = "198.18.0.1"
INDEX2_IP = "198.18.0.2"
FORGER_IP = "198.18.0.250"
BLACKHOLE_IP = "198.18.0.99"
SILENT_DNS_IP = "127.0.0.53"
SERVER_PORT = 1800
PREFIX_RE = re.compile(r"^lw(\d+)[a-z]{3}-")
CLONE_NEWNET = 0x40000000

_libc = None
_ns_lock = threading.Lock()


def sh(argv, timeout=15, check=True, input=None):
    """Run one command, bounded in time; raises on failure when check."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                   r.stderr.strip()))
    return r


def wait_for(pred, timeout, step=0.1):
    """Poll pred until it holds or timeout seconds pass; its last result."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def can_run():
    """None when namespaces can be made here, else the reason why not."""
    if os.geteuid() != 0:
        return "needs root"
    if shutil.which("ip") is None:
        return "needs iproute2"
    name = "lw%dzzz-probe" % os.getpid()
    r = sh(["ip", "netns", "add", name], check=False)
    if r.returncode != 0:
        return "ip netns add failed: " + r.stderr.strip()
    sh(["ip", "netns", "del", name], check=False)
    return None


def main():
    """Entry of a test module: skip (77) without namespaces, else run its tests."""
    why = can_run()
    if why:
        print("SKIP: " + why)
        sys.exit(SKIP)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))   # so cleanups run
    unittest.main(verbosity=2)


def built_file(name, executable=False):
    """Path of a file the build made, searched under $LAN_BUILD_DIR (else ./build)."""
    root = os.environ.get("LAN_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
    for dirpath, _, files in os.walk(root):
        path = os.path.join(dirpath, name)
        if name in files and (not executable or os.access(path, os.X_OK)):
            return path
    return None


def program(name):
    """Path of a built program, searched under $LAN_BUILD_DIR (else ./build)."""
    return built_file(name, executable=True)


def group(subnet, users, servers=None, **opts):
    """A group's stand-in configuration; users maps a name to its password or to a
    full user entry ({"password":..., "ip":..., "servers": [...], "auth": {...}})."""
    g = {"subnet": subnet,
         "users": {u: (v if isinstance(v, dict) else {"password": v})
                   for u, v in users.items()}}
    if servers is not None:
        g["servers"] = list(servers)
    g.update(opts)
    return g


def _setns(path):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (path, os.strerror(e)))
    finally:
        os.close(fd)


def in_netns(ns, fn):
    """Call fn() with this thread inside network namespace ns (sockets made there
    stay there), then come back."""
    with _ns_lock:
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        try:
            _setns("/var/run/netns/" + ns)
            try:
                return fn()
            finally:
                global _libc
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back failed")
        finally:
            os.close(own)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _kill_ns_pids(ns):
    r = sh(["ip", "netns", "pids", ns], check=False)
    for tok in r.stdout.split():
        try:
            os.kill(int(tok), signal.SIGKILL)
        except (ValueError, ProcessLookupError):
            pass


def _delete_ns(ns):
    _kill_ns_pids(ns)
    for _ in range(20):
        r = sh(["ip", "netns", "del", ns], check=False)
        if r.returncode == 0 or "No such file" in r.stderr:
            break
        time.sleep(0.05)
    shutil.rmtree("/etc/netns/" + ns, ignore_errors=True)


def sweep_stale():
    """Remove what labs of dead processes left behind (a test killed by a time-out)."""
    r = sh(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = PREFIX_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _delete_ns(name)
    if os.path.isdir("/etc/netns"):
        for name in os.listdir("/etc/netns"):
            m = PREFIX_RE.match(name)
            if m and not _pid_alive(int(m.group(1))):
                shutil.rmtree("/etc/netns/" + name, ignore_errors=True)


def _fixed_map_rules(udp_port, forward_port, out_port, hairpin=False):
    """The nftables ruleset of add_mapped_client, as a function of the router's public and
    the client's private address; with hairpin the forward also takes datagrams from the
    LAN, source unchanged."""
    def rules(public, private):
        v = {"fwd": forward_port, "priv": private, "port": udp_port, "pub": public, "out": out_port}
        pre = ["iifname \"eth0\" udp dport { %(fwd)d, %(out)d } notrack ip daddr set %(priv)s"
               " udp dport set %(port)d"]
        if hairpin:
            pre.append("iifname \"lan0\" ip daddr %(pub)s udp dport %(fwd)d notrack"
                       " ip daddr set %(priv)s udp dport set %(port)d")
        pre.append("iifname \"lan0\" ip saddr %(priv)s udp sport %(port)d notrack")
        return ("table ip fixedmap {\n"
                " chain pre {\n  type filter hook prerouting priority -300; policy accept;\n"
                + "".join("  %s\n" % r for r in pre) + " }\n"
                " chain out {\n  type filter hook postrouting priority 100; policy accept;\n"
                "  oifname \"eth0\" ip saddr %(priv)s udp sport %(port)d"
                " ip saddr set %(pub)s udp sport set %(out)d\n }\n"
                " chain nat {\n  type nat hook postrouting priority 110; policy accept;\n"
                "  oifname \"eth0\" masquerade\n }\n}\n") % v
    return rules


class Proc:
    """A process started in a namespace; its output goes to a log file."""

    def __init__(self, popen, log_path, name):
        self.popen = popen
        self.log_path = log_path
        self.name = name

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        """The exit code, or None when still running after timeout seconds."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, timeout=5.0):
        """SIGINT (the client's clean stop), then SIGTERM, then SIGKILL; returns the
        exit code."""
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            if not self.alive():
                break
            self.signal(sig)
            if self.wait(timeout) is not None:
                break
        return self.popen.poll()

    def output(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_output(self, text, timeout=10.0):
        """Wait until text (a str or compiled regex) appears in the output; returns
        the output, raises TimeoutError with it when time runs out or the process
        ends without it."""
        def seen(out):
            return text.search(out) if hasattr(text, "search") else text in out
        deadline = time.monotonic() + timeout
        while True:
            running = self.alive()
            out = self.output()
            if seen(out):
                return out
            if not running or time.monotonic() >= deadline:
                raise TimeoutError("%r not seen in %s's output (%s):\n%s"
                                   % (text, self.name, "running" if running else
                                      "exited %s" % self.popen.poll(), out[-4000:]))
            time.sleep(0.05)


class Host:
    """A namespace of the lab: a client, a router or the server namespace."""

    def __init__(self, lab, name, ns, ip):
        self.lab = lab
        self.name = name
        self.ns = ns
        self.ip = ip
        self.prefix = ["ip", "netns", "exec", ns]
        self.lan = None

    def run(self, argv, timeout=15, check=True, input=None):
        return sh(self.prefix + list(argv), timeout=timeout, check=check, input=input)

    def spawn(self, argv, name=None, env=None, cwd=None, pass_fds=()):
        """Start a process in this namespace (its own session, output to a log in the
        lab's work directory, pass_fds left open in it); the lab stops it at teardown."""
        name = name or os.path.basename(argv[0])
        log_path = os.path.join(self.lab.workdir, "%s-%s.log" % (self.name, name))
        full_env = dict(os.environ)
        full_env.update(env or {})
        log = open(log_path, "ab")
        p = subprocess.Popen(self.prefix + list(argv), stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=full_env, cwd=cwd,
                             start_new_session=True, pass_fds=pass_fds)
        log.close()
        proc = Proc(p, log_path, name)
        self.lab.pids.append(p.pid)
        self.lab.procs.append(proc)
        return proc

    def write_hosts(self, names):
        """Map host names to addresses for processes started here (ip netns exec
        mounts /etc/netns/NS/hosts over /etc/hosts)."""
        d = "/etc/netns/" + self.ns
        os.makedirs(d, exist_ok=True)
        lines = ["127.0.0.1 localhost"] + ["%s %s" % (ip, n) for n, ip in names.items()]
        with open(os.path.join(d, "hosts"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def in_ns(self, fn):
        return in_netns(self.ns, fn)

    def silent_resolver(self):
        """Make the name server of processes started here from now on one that reads
        every query and never answers (a network still coming up, a captive portal), and
        map no index host name in this namespace, so that each look-up of one waits for
        the resolver's whole time-out. Returns the SilentResolver; the lab closes it."""
        d = "/etc/netns/" + self.ns
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver %s\n" % SILENT_DNS_IP)
        self.write_hosts({})
        self.resolver = self.in_ns(lambda: SilentResolver(SILENT_DNS_IP))
        self.lab.peers.append(self.resolver)
        return self.resolver

    def raw_peer(self, port=0, ip=None):
        """A RawPeer whose socket lives in this namespace."""
        peer = self.in_ns(lambda: RawPeer(ip or self.ip, port))
        self.lab.peers.append(peer)
        return peer


class SilentResolver:
    """A UDP socket on port 53 that reads queries, counts them and never replies."""

    def __init__(self, ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 53))
        self.sock.settimeout(0.2)
        self.queries = 0
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._closed.is_set():
            try:
                self.sock.recv(2048)
                self.queries += 1
            except socket.timeout:
                pass
            except OSError:
                return

    def wait_query(self, timeout=10.0):
        """True once a query has arrived (within timeout seconds)."""
        deadline = time.monotonic() + timeout
        while self.queries == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.queries > 0

    def close(self):
        self._closed.set()
        self._thread.join(timeout=2.0)
        self.sock.close()


class Lab:
    """One private test network; use as a context manager (cleanup is also tied to
    interpreter exit)."""

    # The index host names built into the client, mapped in every client namespace
    # unless index_hosts says otherwise.
    DEFAULT_INDEX_HOSTS = {"index1.lanweave.example": "main",
                           "index2.lanweave.example": "backup"}

    def __init__(self, index_hosts=None, keep_workdir=False):
        sweep_stale()
        self.prefix = "lw%d%s" % (os.getpid(),
                                  "".join(random.choice(string.ascii_lowercase)
                                          for _ in range(3)))
        self.workdir = tempfile.mkdtemp(prefix=self.prefix + "-")
        self.keep_workdir = keep_workdir or os.environ.get("LAN_KEEP_E2E") == "1"
        self.index_hosts = {}
        self.namespaces = []
        self.procs = []
        self.peers = []
        self.clients = {}
        self.lans = {}
        self.service = None
        self.closed = False
        self._next_client = 1
        self._next_router = 1
        self._next_port = 0
        self.pids = []
        atexit.register(self.close)
        try:
            self.hub = self._make_ns("hub")
            self.hub.run(["ip", "link", "add", "ul", "type", "bridge"])
            self.hub.run(["ip", "link", "set", "ul", "up"])
            self.srv = self._attach("srv", "ul", [INDEX_IP + "/15", INDEX2_IP + "/15",
                                                  FORGER_IP + "/15"])
            self.set_index_hosts(self.DEFAULT_INDEX_HOSTS if index_hosts is None
                                 else index_hosts)
        except BaseException:
            self.close()
            raise

    # -- building ----------------------------------------------------------------
    def _ns_name(self, role):
        return "%s-%s" % (self.prefix, role)

    def _make_ns(self, role, ip=None):
        ns = self._ns_name(role)
        sh(["ip", "netns", "add", ns])
        self.namespaces.append(ns)
        sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        return Host(self, role, ns, ip)

    def _attach(self, role, bridge, addrs, ifname="eth0", host=None):
        """Make (or reuse) a namespace and give it a veth ifname on a hub bridge."""
        if host is None:
            host = self._make_ns(role, addrs[0].split("/")[0])
        self._next_port += 1
        port = "v%d" % self._next_port
        self.hub.run(["ip", "link", "add", port, "type", "veth", "peer", "name", ifname,
                      "netns", host.ns])
        self.hub.run(["ip", "link", "set", port, "master", bridge, "up"])
        for a in addrs:
            host.run(["ip", "addr", "add", a, "dev", ifname])
        host.run(["ip", "link", "set", ifname, "up"])
        return host

    def black_hole(self, ip=BLACKHOLE_IP):
        """An underlay address that takes every packet and answers none: a connection to
        it neither succeeds nor is refused until its time-out."""
        self.srv.run(["ip", "addr", "replace", ip + "/15", "dev", "eth0"])
        table = "lwbh" + ip.replace(".", "x")
        self.srv.run(["nft", "add", "table", "ip", table])
        self.srv.run(["nft", "add", "chain", "ip", table, "in",
                      "{ type filter hook input priority 0 ; }"])
        self.srv.run(["nft", "add", "rule", "ip", table, "in", "ip", "daddr", ip, "drop"])

    def set_index_hosts(self, names):
        """Index host names for every client: name -> "main", "backup" or an address."""
        self.index_hosts = {n: {"main": INDEX_IP, "backup": INDEX2_IP}.get(v, v)
                            for n, v in names.items()}
        for c in self.clients.values():
            c.write_hosts(self.index_hosts)

    def add_lan(self, name, subnet="192.168.77.0/24"):
        """A shared LAN segment with private addresses behind a forwarding router."""
        if name in self.lans:
            return self.lans[name]
        base = subnet.rsplit(".", 1)[0]
        plen = subnet.split("/")[1]
        self.hub.run(["ip", "link", "add", name, "type", "bridge"])
        self.hub.run(["ip", "link", "set", name, "up"])
        r_ip = "198.18.2.%d" % self._next_router
        self._next_router += 1
        router = self._attach("r-" + name, "ul", [r_ip + "/15"])
        self._attach("r-" + name, name, ["%s.254/%s" % (base, plen)], ifname="lan0",
                     host=router)
        router.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        lan = {"name": name, "subnet": subnet, "base": base, "plen": plen,
               "router": router, "router_ip": r_ip, "next": 1}
        self.lans[name] = lan
        for h in [self.srv] + [c for c in self.clients.values() if c.lan is None]:
            h.run(["ip", "route", "add", subnet, "via", r_ip])
        return lan

    def add_client(self, name, lan=None, listed_first=None):
        """A client namespace with eth0 on the underlay, or on a LAN segment. On the
        underlay, listed_first (an address) goes on eth0 before the underlay one, alone in
        its /32: the client reads it as its interface's address and lists it as its LAN
        address, while its datagrams leave from the underlay address, whose subnet's route
        names it as the source."""
        if lan is None:
            ip = "198.18.1.%d" % self._next_client
            self._next_client += 1
            first = [] if listed_first is None else [listed_first + "/32"]
            host = self._attach(name, "ul", first + [ip + "/15"])
            host.ip = ip
            for l in self.lans.values():
                host.run(["ip", "route", "add", l["subnet"], "via", l["router_ip"]])
        else:
            l = self.add_lan(lan) if isinstance(lan, str) else lan
            ip = "%s.%d" % (l["base"], l["next"])
            l["next"] += 1
            host = self._attach(name, l["name"], ["%s/%s" % (ip, l["plen"])])
            host.run(["ip", "route", "add", "default", "via", "%s.254" % l["base"]])
        host.lan = lan
        host.write_hosts(self.index_hosts)
        self.clients[name] = host
        return host

    def add_nat_client(self, name, random_ports=False):
        """A client namespace behind a NAT router of its own (nftables masquerade):

            P-r-<name> eth0 198.18.3.N (underlay)  ->  lan0 192.168.(80+N).254
                                                        |  bridge "n-<name>"
                                                  P-<name> eth0 192.168.(80+N).1

        The router maps each flow to its own underlay address: keeping the source port
        (a hole that hellos from both sides can open), or with random_ports a new port for
        every destination (the port the server saw is never the one a peer meets)."""
        rule = "oifname \"eth0\" masquerade" + (" random" if random_ports else "")
        # Unsolicited datagrams from the underlay are dropped before their conntrack entry
        # is confirmed, as a home router's firewall does, so that an early hello leaves no
        # entry behind that would push the router's own mapping to another port.
        return self._behind_router(name, "table ip nat {\n chain post {\n"
                                   "  type nat hook postrouting priority srcnat; policy accept;\n  %s\n }\n"
                                   " chain in {\n  type filter hook input priority filter; policy accept;\n"
                                   "  iifname \"eth0\" ct state new drop\n }\n}\n" % rule)

    def add_mapped_client(self, name, udp_port, forward_port, out_port):
        """A client namespace behind a router (as add_nat_client) with fixed port mappings
        for its UDP port, done statelessly on untracked packets: datagrams to the router's
        forward_port go to the client's udp_port, and the client's own datagrams from
        udp_port leave from the router's out_port, whose answers come back to it. Conntrack
        never sees them, so nothing goes back out through the forward. Everything else is
        masqueraded."""
        return self._behind_router(name, _fixed_map_rules(udp_port, forward_port, out_port))

    def add_mapped_lan(self, lan, plain, mapped, udp_port, forward_port, out_port):
        """Two client namespaces on one LAN behind one router P-r-<lan> (as add_nat_client's):
        plain at 192.168.(80+N).1, only masqueraded, and mapped at .2 with the fixed mappings
        of add_mapped_client. The router honours the forward from the LAN side too (hairpin):
        a datagram from the LAN to the router's public forward_port goes on to mapped's
        udp_port with its source kept, so mapped sees the sender's LAN address. Returns the
        two hosts."""
        router = self._router(lan)
        # The hairpin leaves by the interface it came in on; a redirect would only tell the
        # sender about a shortcut it must not take.
        router.run(["sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"])
        router.run(["sysctl", "-q", "-w", "net.ipv4.conf.lan0.send_redirects=0"])
        rules = _fixed_map_rules(udp_port, forward_port, out_port, hairpin=True)
        router.run(["nft", "-f", "-"], input=rules(router.public_ip, router.lan_base + ".2"))
        return self._client_behind(router, plain, 1), self._client_behind(router, mapped, 2)

    def _behind_router(self, name, ruleset):
        """The router and client namespaces of add_nat_client, with the router's nftables
        ruleset (a text, or a function of the public and the client's private address)."""
        router = self._router(name)
        if callable(ruleset):
            ruleset = ruleset(router.public_ip, router.lan_base + ".1")
        router.run(["nft", "-f", "-"], input=ruleset)
        return self._client_behind(router, name, 1)

    def _router(self, name):
        """A forwarding router P-r-<name>: eth0 198.18.3.N on the underlay, lan0
        192.168.(80+N).254 on a bridge "n-<name>" of its own, no rules yet."""
        n = self._next_router
        self._next_router += 1
        bridge = "n-" + name
        self.hub.run(["ip", "link", "add", bridge, "type", "bridge"])
        self.hub.run(["ip", "link", "set", bridge, "up"])
        public = "198.18.3.%d" % n
        router = self._attach("r-" + name, "ul", [public + "/15"])
        base = "192.168.%d" % (80 + n)
        self._attach("r-" + name, bridge, [base + ".254/24"], ifname="lan0", host=router)
        router.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        router.public_ip = public
        router.lan_base = base
        router.bridge = bridge
        return router

    def _client_behind(self, router, name, last):
        """A client namespace at <router's LAN>.last, routed through the router."""
        host = self._attach(name, router.bridge, ["%s.%d/24" % (router.lan_base, last)])
        host.run(["ip", "route", "add", "default", "via", router.lan_base + ".254"])
        host.lan = None
        host.router = router
        host.public_ip = router.public_ip
        host.write_hosts(self.index_hosts)
        self.clients[name] = host
        return host

    # -- service -------------------------------------------------------------------
    def service_config(self, groups, servers=("rs1",), port=SERVER_PORT, **top):
        """The stand-in's configuration on the lab's server addresses."""
        cfg = {"servers": [{"name": n, "ip": "198.18.0.%d" % (11 + i), "port": port,
                            "id": n} for i, n in enumerate(servers)],
               "index": {"listen": [[INDEX_IP, 80], [INDEX2_IP, 80]]},
               "groups": groups}
        for i, n in enumerate(servers):
            self.srv.run(["ip", "addr", "replace", "198.18.0.%d/15" % (11 + i),
                          "dev", "eth0"])
        cfg.update(top)
        return cfg

    def start_service(self, groups=None, servers=("rs1",), config=None, **top):
        """Start the stand-in in the server namespace; returns its ServiceProcess."""
        if self.service is not None:
            self.service.stop()
        cfg = config or self.service_config(groups or {}, servers, **top)
        self.service = ServiceProcess(cfg, self.workdir, prefix=self.srv.prefix)
        try:
            self.service.start()
        finally:
            if self.service.proc is not None:
                self.pids.append(self.service.proc.pid)
        return self.service

    # -- teardown ------------------------------------------------------------------
    def close(self):
        """Stop every process, remove every namespace, link and hosts file; safe to
        call more than once and from a failing test."""
        if self.closed:
            return
        self.closed = True
        for peer in self.peers:
            try:
                peer.close()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.stop(timeout=3.0)
            except Exception:
                pass
        if self.service is not None:
            try:
                self.service.stop()
            except Exception:
                pass
        for ns in reversed(self.namespaces):
            _delete_ns(ns)
        if not self.keep_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def leftovers(self):
        """What of this lab still exists (for the harness's own test)."""
        out = []
        r = sh(["ip", "netns", "list"], check=False)
        out += [l.split()[0] for l in r.stdout.splitlines()
                if l.startswith(self.prefix)]
        if os.path.isdir("/etc/netns"):
            out += ["/etc/netns/" + n for n in os.listdir("/etc/netns")
                    if n.startswith(self.prefix)]
        for pid in self.pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        out.append("pid %d" % pid)
            except OSError:
                pass
        return out
