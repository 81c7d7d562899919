"""Test-side handles on the stand-in service: start it, command it, read its record,
and a raw UDP peer that speaks the wire format. Used by the stand-in's own tests and by
the end-to-end harness; nothing here is part of the client.

    svc = ServiceProcess(config, workdir)           # optional prefix=["ip","netns","exec",ns]
    svc.start()                                     # waits for the ready file (bounded)
    svc.wait_record(ev="tx", msg="AuthResult")      # polls the JSON-lines record
    svc.server_quit("alice")                        # scripted faults, see the methods
    svc.stop()                                      # always ends the process

    peer = RawPeer("127.0.0.1")
    peer.send(svc.server("rs1"), "R", "Register", [...])
    fields, dg, src = peer.expect("AuthResult")     # acknowledges R and S itself
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lanwire as W  # noqa: E402

STANDIN = os.path.join(HERE, "standin.py")


class ServiceError(RuntimeError):
    pass


def matches(rec, match):
    for k, v in match.items():
        if callable(v):
            if not v(rec.get(k)):
                return False
        elif rec.get(k) != v:
            return False
    return True


class ServiceProcess:
    """One stand-in process with its configuration, record, control socket and
    ready file in workdir."""

    def __init__(self, config, workdir, prefix=None, max_seconds=900):
        self.config = config
        self.workdir = workdir
        self.prefix = list(prefix or [])
        self.max_seconds = max_seconds
        self.config_path = os.path.join(workdir, "standin.json")
        self.record_path = os.path.join(workdir, "record.jsonl")
        self.control_path = os.path.join(workdir, "ctl.sock")
        self.ready_path = os.path.join(workdir, "ready.json")
        self.log_path = os.path.join(workdir, "standin.log")
        self.proc = None
        self.ready = None

    def start(self, timeout=10.0):
        with open(self.config_path, "w") as f:
            json.dump(self.config, f, indent=1)
        for p in (self.ready_path, self.control_path):
            if os.path.exists(p):
                os.unlink(p)
        log = open(self.log_path, "ab")
        argv = self.prefix + [sys.executable, STANDIN, "--config", self.config_path,
                              "--record", self.record_path, "--control", self.control_path,
                              "--ready", self.ready_path,
                              "--max-seconds", str(self.max_seconds)]
        self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.ready_path):
                with open(self.ready_path) as f:
                    self.ready = json.load(f)
                return self.ready
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        out = self.log()
        self.stop()
        raise ServiceError("stand-in did not become ready; its output:\n" + out)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def server(self, name):
        """(ip, port) a registration server is bound to."""
        ip, port = self.ready["servers"][name]
        return (ip, port)

    def stop(self, timeout=5.0):
        """Stop the process: a polite command, then SIGTERM, then SIGKILL; bounded."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.command({"cmd": "stop"}, timeout=1.0)
            except (OSError, ServiceError, ValueError):
                pass
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None:
                    try:
                        os.killpg(self.proc.pid, sig)
                    except ProcessLookupError:
                        break
                try:
                    self.proc.wait(timeout=timeout)
                    break
                except subprocess.TimeoutExpired:
                    continue
        self.proc = None

    # -- control ---------------------------------------------------------------
    def command(self, cmd, timeout=5.0):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(timeout)
        try:
            c.connect(self.control_path)
            c.sendall((json.dumps(cmd) + "\n").encode())
            buf = b""
            deadline = time.monotonic() + timeout
            while b"\n" not in buf and time.monotonic() < deadline:
                chunk = c.recv(65536)
                if not chunk:
                    break
                buf += chunk
        finally:
            c.close()
        if b"\n" not in buf:
            raise ServiceError("no answer to %r" % (cmd,))
        reply = json.loads(buf.split(b"\n", 1)[0])
        if not reply.get("ok"):
            raise ServiceError("command %r failed: %s" % (cmd, reply.get("error")))
        return reply

    def send(self, msg, fields=(), to=None, from_=None, type="R", raw_tail=None):
        """Send any message. to: {"user": u, "group": g} or (ip, port); from_: a server
        name or (ip, port) for a forger; by default the member's own server."""
        cmd = {"cmd": "send", "msg": msg, "fields": list(fields), "type": type}
        if to is not None:
            cmd["to"] = to if isinstance(to, dict) else list(to)
        if from_ is not None:
            cmd["from"] = from_ if isinstance(from_, str) else list(from_)
        if raw_tail is not None:
            cmd["raw_tail"] = raw_tail
        return self.command(cmd)

    def send_raw(self, data, to, from_):
        return self.command({"cmd": "send_raw", "hex": bytes(data).hex(),
                             "to": list(to), "from": from_ if isinstance(from_, str)
                             else list(from_)})

    def member(self, user, group=None):
        for m in self.members():
            if m["user"] == user and (group is None or m["group"] == group):
                return m
        return None

    def members(self):
        return self.command({"cmd": "members"})["members"]

    def _to(self, user, group):
        return {"user": user, "group": group} if group else {"user": user}

    def server_quit(self, user, group=None, from_=None):
        return self.send("ServerQuit", [], to=self._to(user, group), from_=from_)

    def kick_out_you(self, user, mode="1", group=None, dup_ip="198.18.9.9",
                     dup_port="4000", dup_server="rs9", from_=None):
        m = self.member(user, group)
        g = group or (m["group"] if m else "")
        return self.send("KickOutYou", [g, user, dup_ip, dup_port, dup_server, mode],
                         to=self._to(user, group), from_=from_)

    def tm_kick_off_you(self, user, group=None, from_=None):
        return self.send("TM_KickOffYou", [], to=self._to(user, group), from_=from_)

    def update_your_ip_port(self, user, ip, port, group=None, from_=None):
        m = self.member(user, group)
        g = group or (m["group"] if m else "")
        return self.send("UpdateYourIPPort", [g, user, ip, str(port)],
                         to=self._to(user, group), from_=from_)

    def request_peer_info(self, user, about=None, group=None, from_=None):
        m = self.member(user, group)
        g = group or (m["group"] if m else "")
        return self.send("RequestPeerInfoByName", [g, about or user],
                         to=self._to(user, group), from_=from_)

    def mute(self, server, mode="all"):
        """Stop answering: "all" (drop everything, send nothing), "noack" (handle but
        never acknowledge), "noreply" (acknowledge, handle nothing); None resumes."""
        return self.command({"cmd": "mute", "server": server, "mode": mode})

    def set(self, path, value):
        """Change the configuration at run time, e.g. set(["groups","g1","auth",
        "feature_level"], "1") or set(["index","mode"], "silent")."""
        return self.command({"cmd": "set", "path": list(path), "value": value})

    def index_mode(self, mode, addr=None):
        """Index behaviour, for every address or for one (ip, port): "normal",
        "silent" (never answers), "close" (closes at once), "down" (refuses); None for one address
        gives it back to the common mode."""
        if addr is None:
            return self.set(["index", "mode"], mode)
        return self.set(["index", "modes", "%s:%d" % tuple(addr)], mode)

    def wait_member(self, user, group=None, timeout=10.0, present=True):
        """Wait until user is registered (or, with present False, no longer is);
        returns its member record (or None)."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.member(user, group)
            if (m is not None) == present:
                return m
            if time.monotonic() >= deadline:
                raise ServiceError("%s %s registered after %.1f s"
                                   % (user, "not" if present else "still", timeout))
            time.sleep(0.05)

    def forget(self, group=None, user=None):
        """The server loses a member (or, without arguments, every member): the
        client's next heartbeat is answered with a question about itself."""
        return self.command({"cmd": "forget", "group": group, "user": user})

    # -- record ----------------------------------------------------------------
    def records(self, **match):
        out = []
        try:
            with open(self.record_path, encoding="utf-8") as f:
                for line in f:
                    if not line.endswith("\n"):
                        break   # a line still being written
                    rec = json.loads(line)
                    if matches(rec, match):
                        out.append(rec)
        except FileNotFoundError:
            pass
        return out

    def messages(self, msg, ev="rx", **match):
        """The field lists of every recorded message msg (ev "rx" or "tx")."""
        return [r["fields"] for r in self.records(ev=ev, msg=msg, **match)]

    def wait_record(self, timeout=10.0, count=1, **match):
        """The first record matching every key (values may be predicates), waiting at
        most timeout seconds for count of them; raises ServiceError on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.records(**match)
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() >= deadline:
                raise ServiceError("no record %r within %.1f s (%d found)"
                                   % (match, timeout, len(found)))
            time.sleep(0.05)


class RawPeer:
    """A bare UDP socket that speaks the transport: tests use it as a hand-driven
    client or peer. It acknowledges every "R" and "S" it receives."""

    def __init__(self, ip="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, port))
        self.addr = self.sock.getsockname()
        self.seq = W.SeqCounter(1000)
        self.inbox = []
        self.auto_ack = True

    def close(self):
        self.sock.close()

    def send(self, to, kind, name, fields=(), raw_tail=None):
        body = W.build_body(name, fields, raw_tail)
        return self.send_body(to, kind, body)

    def send_body(self, to, kind, body):
        if len(body) > W.SLICE_BYTES:
            first = None
            for seq, dg in W.slice_datagrams(body, self.seq.next):
                first = seq if first is None else first
                self.sock.sendto(dg, to)
            return first
        seq = self.seq.next()
        self.sock.sendto(W.frame(seq, kind, body), to)
        return seq

    def recv(self, timeout=5.0):
        """One datagram as (Datagram, src), or None after timeout."""
        self.sock.settimeout(timeout)
        try:
            data, src = self.sock.recvfrom(65535)
        except socket.timeout:
            return None
        dg = W.parse_datagram(data)
        if dg.kind in ("R", "S") and self.auto_ack:
            self.sock.sendto(W.ack(dg.seq), src)
        return dg, src

    def expect(self, name, timeout=5.0, kinds=("R", "U")):
        """Wait for message name; returns (fields, datagram, src). Other datagrams
        are kept in inbox."""
        def is_it(dg):
            try:
                return dg.kind in kinds and W.parse_body(dg.payload)[0] == name.encode()
            except W.WireError:
                return False
        dg, src = self.expect_match(is_it, timeout, name)
        _, fields = W.parse_body(dg.payload)
        return [f.decode("latin-1") for f in fields], dg, src

    def expect_kind(self, kind, timeout=5.0):
        """Wait for a datagram of one type ("S", "D", "A", ...); returns (datagram, src)."""
        return self.expect_match(lambda dg: dg.kind == kind, timeout, kind + " datagram")

    def expect_match(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ServiceError("no %s within %.1f s" % (what, timeout))
            got = self.recv(left)
            if got is None:
                continue
            if pred(got[0]):
                return got
            self.inbox.append(got)
