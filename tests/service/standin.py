#!/usr/bin/env python3
"""Stand-in for the index service and the registration servers, for end-to-end tests.

It is test infrastructure, not a production server: one process, one thread, every
server socket in one select loop, the membership shared by all registration servers so
that members of one group can sit on different servers. It speaks the wire format of
lanwire.py (its own implementation, independent of the C++ client), writes a JSON-lines
record of every datagram and HTTP exchange, and takes commands on a UNIX socket so that
tests can script faults (see the harness in tests/e2e/netlab.py for the friendly API).

Configuration (JSON), every key optional unless marked:
{
  "servers": [{"name": "rs1", "ip": "198.18.0.2", "port": 1800, "id": "rs1",
               "heartbeat_s": 0}],                      # required, one or more
  "index": {"listen": [["198.18.0.1", 80]], "mode": "normal",
            "modes": {"198.18.0.1:80": "down"}},        # normal, silent, close, down
  "groups": {"g1": {"subnet": "10.1.0.0/24",           # virtual subnet (required)
                    "servers": ["rs1"],                 # servers the index names
                    "users": {"alice": {"password": "pw", "ip": "10.1.0.5",
                                        "servers": ["rs2"], "auth": {...},
                                        "refuse": {"code": "50", "times": 1}}},
                    "auth": {"heartbeat": "30", "user_message": "", "field7": "",
                             "isp": "1", "routing": "0", "feature_level": "2",
                             "max_pkt_rate": "0"},
                    "ikey": "", "index_code": null, "index_reply": null,
                    "refuse": null, "duplicate": "replace"}},
  "rules": [{"on": "HearBeat", "user": "alice", "nth": 1, "times": 1, "delay": 0,
             "drop": false, "ack": true, "do": [{"cmd": "send", "msg": "ServerQuit"}]}],
                                 # drop: not handled; with "ack": false not acknowledged
  "retries": 30, "rto_s": 0.5, "contact_timeout_s": 5, "member_timeout_s": 0,
  "challenge_unknown": true
}
An auth value of null ends "AuthResult" before that field. Commands (control socket and
rules "do"): send, send_raw, mute, set, forget, members, ping, stop; see handle_command.

Record, one JSON object per line, "t" being time.time():
  ev "rx"/"tx": one datagram: srv, local and peer ("ip:port"), kind (R U A S D), seq,
     len, hex; msg and fields (decoded texts) for R and U; slice [index, count] for S;
     sender, mark, plen and payload (hex) for D; note "resend" or "scripted"; error
     for a datagram that fails the checks. ev "rx" with kind "M": a body reassembled
     from slices (msg, fields, slices).
  ev "http" (request, host, query, reply token), "http_accept", "drop" (why), "rule",
     "giveup" (a reliable message that ran out of tries), "command", "note", "error",
     "ready", "stopped".
"""

import argparse
import hashlib
import heapq
import ipaddress
import json
import os
import selectors
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanwire as W  # noqa: E402

DEFAULT_AUTH = {
    "heartbeat": "30", "user_message": "", "field7": "", "isp": "1",
    "routing": "0", "feature_level": "2", "max_pkt_rate": "0",
}
AUTH_ORDER = ("heartbeat", "user_message", "field7", "isp", "ext_ip", "ext_port",
              "routing", "feature_level", "max_pkt_rate")
HTTP_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
INDEX_PATH = "/group/client_group_ip.php"


def ep_text(ep):
    return "%s:%d" % (ep[0], ep[1])


def s(b):
    """Wire bytes as a str, byte for byte."""
    return b.decode("latin-1") if isinstance(b, (bytes, bytearray)) else b


def expected_password(pw):
    """The password form clients send: 0x01 and the MD5 digest's lower-case hex digits
    (a configured value that already starts with 0x01 is taken as that form)."""
    if pw.startswith("\x01"):
        return pw
    return "\x01" + hashlib.md5(pw.encode("utf-8")).hexdigest()


class Recorder:
    """The JSON-lines record: one object per line, flushed at once so tests can poll."""

    def __init__(self, path):
        self.f = open(path, "a", encoding="utf-8") if path else None

    def write(self, **ev):
        if not self.f:
            return
        ev.setdefault("t", round(time.time(), 6))
        self.f.write(json.dumps(ev, ensure_ascii=True) + "\n")
        self.f.flush()


class Member:
    def __init__(self, group, user, vip, server, ext):
        self.group = group
        self.user = user
        self.vip = vip
        self.server = server     # the Endpoint (registration server) it registered with
        self.ext = ext           # (ip, port) as seen by the server
        self.last_seen = time.monotonic()
        self.isp = "0"
        self.register = []       # the fields of its last "Register"

    def info(self):
        return {"group": self.group, "user": self.user, "vip": self.vip,
                "server": self.server.name, "ext": list(self.ext), "isp": self.isp}


class Endpoint:
    """One UDP socket with the transport: sequence numbers, acknowledgements,
    retransmission of "R" (and the slices of reliable bodies) and reassembly."""

    def __init__(self, app, name, ip, port, server_id=None, forger=False):
        self.app = app
        self.name = name
        self.id = server_id or name
        self.forger = forger
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, port))
        self.sock.setblocking(False)
        self.ip, self.port = self.sock.getsockname()
        self.seq = W.SeqCounter()
        self.pending = {}       # (peer, seq) -> [datagram, sends, due]
        self.seen = {}          # (peer, seq) -> (time first seen, kept silent)
        self.slices = {}        # peer -> Reassembly
        self.mute = None        # None, "all", "noack", "noreply"
        self.heartbeat_s = 0

    @property
    def local(self):
        return "%s:%d" % (self.ip, self.port)

    # -- sending ---------------------------------------------------------------
    def send_datagram(self, data, to, note=None):
        try:
            self.sock.sendto(data, to)
        except OSError as e:
            self.app.rec.write(ev="error", srv=self.name, peer=ep_text(to), what=str(e))
            return
        self.app.record_datagram("tx", self, to, data, note=note)

    def send_msg(self, to, kind, body, note=None):
        """Frame and send one body; "R" is kept until acknowledged. Returns the first
        sequence number used."""
        if len(body) > W.SLICE_BYTES:
            first = None
            for seq, dg in W.slice_datagrams(body, self.seq.next):
                first = seq if first is None else first
                self._send_tracked(dg, to, seq, kind == "R", note)
            return first
        seq = self.seq.next()
        self._send_tracked(W.frame(seq, kind, body), to, seq, kind == "R", note)
        return seq

    def _send_tracked(self, dg, to, seq, reliable, note):
        self.send_datagram(dg, to, note=note)
        if reliable:
            self.pending[(to, seq)] = [dg, 1, time.monotonic() + self.app.rto]

    def retransmit(self, now):
        for key in list(self.pending):
            dg, sends, due = self.pending[key]
            if due > now:
                continue
            if sends >= self.app.retries:
                del self.pending[key]
                self.app.rec.write(ev="giveup", srv=self.name, peer=ep_text(key[0]),
                                   seq=key[1])
                continue
            self.send_datagram(dg, key[0], note="resend")
            self.pending[key] = [dg, sends + 1, now + self.app.rto]

    # -- receiving -------------------------------------------------------------
    def on_readable(self):
        for _ in range(64):
            try:
                data, src = self.sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            self.on_datagram(data, src)

    def on_datagram(self, data, src):
        app = self.app
        try:
            dg = W.parse_datagram(data)
        except W.WireError as e:
            app.record_datagram("rx", self, src, data, error=str(e))
            return
        app.record_datagram("rx", self, src, data)
        if self.mute == "all":
            app.rec.write(ev="drop", srv=self.name, peer=ep_text(src), why="mute all")
            return
        if dg.kind == "A":
            self.pending.pop((src, dg.seq), None)
            return
        if dg.kind == "S":
            self.on_slice(dg, src)
            return
        if dg.kind not in ("R", "U"):
            return   # "D" datagrams to a server are not part of the protocol
        key = (src, dg.seq)
        if dg.kind == "R" and key in self.seen:
            # A resend: acknowledged again (unless a rule keeps it silent), handled once.
            if not self.seen[key][1] and self.mute != "noack":
                self.send_datagram(W.ack(dg.seq), src)
            return
        parsed = None
        verdict = "pass"
        if not self.forger and self.mute != "noreply":
            parsed = app.parse_message(self, src, dg.payload)
            if parsed is not None:
                verdict = app.apply_rules(self, src, parsed[0], parsed[1])
        if dg.kind == "R":
            self.seen[key] = (time.monotonic(), verdict == "silent")
            if verdict != "silent" and self.mute != "noack":
                self.send_datagram(W.ack(dg.seq), src)
        if parsed is not None and verdict == "pass":
            app.dispatch(self, src, dg.kind, dg.payload, *parsed)

    def on_slice(self, dg, src):
        """Slices are acknowledged one by one; the body is handled once complete."""
        app = self.app
        if self.mute != "noack":
            self.send_datagram(W.ack(dg.seq), src)
        key = (src, dg.seq)
        if key in self.seen:
            return
        self.seen[key] = (time.monotonic(), False)
        if self.forger or self.mute == "noreply":
            return
        try:
            index, count, chunk = W.parse_slice(dg.payload)
        except W.WireError as e:
            app.rec.write(ev="drop", srv=self.name, peer=ep_text(src), why=str(e))
            return
        r = self.slices.setdefault(src, W.Reassembly())
        body = r.add(dg.seq, index, count, chunk, time.monotonic())
        if not r.parts:
            self.slices.pop(src, None)
        if body is None:
            return
        app.record_body("rx", self, src, "M", dg.seq, body, slices=count)
        parsed = app.parse_message(self, src, body)
        if parsed is not None and app.apply_rules(self, src, *parsed) == "pass":
            app.dispatch(self, src, "S", body, *parsed)

    def housekeeping(self, now):
        for key in [k for k, v in self.seen.items() if now - v[0] > 30.0]:
            del self.seen[key]
        for peer in list(self.slices):
            self.slices[peer].sweep(now)
            if not self.slices[peer].parts:
                del self.slices[peer]


class IndexListener:
    """One index address; "down" closes its socket so that connections are refused."""

    def __init__(self, ip, port):
        self.addr = (ip, port)
        self.sock = None

    def open(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(self.addr)
        ls.listen(16)
        ls.setblocking(False)
        self.addr = ls.getsockname()
        self.sock = ls
        return ls


class HttpConn:
    def __init__(self, sock, listener):
        self.sock = sock
        self.listener = listener
        self.buf = b""
        self.opened = time.monotonic()
        self.done = False


class StandIn:
    def __init__(self, cfg, record_path, control_path, ready_path):
        self.cfg = cfg
        self.rec = Recorder(record_path)
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.timer_n = 0
        self.stop = False
        self.servers = {}
        self.forgers = {}
        self.members = {}        # (group, user) -> Member
        self.assigned = {}       # (group, user) -> vip, stable across logins
        self.pending_intro = {}  # (group, target, requester) -> request record
        self.refusals_used = {}  # (group, user) -> refusals sent
        self.rule_hits = {}      # rule index -> matches seen
        self.rule_fired = {}     # rule index -> times fired
        self.http = {}
        self.controls = {}
        self.index_listeners = []
        for sc in cfg.get("servers", []):
            ep = Endpoint(self, sc["name"], sc.get("ip", "127.0.0.1"), int(sc.get("port", 0)),
                          sc.get("id"))
            ep.heartbeat_s = float(sc.get("heartbeat_s", 0) or 0)
            ep.mute = sc.get("mute")
            self.servers[ep.name] = ep
            self.sel.register(ep.sock, selectors.EVENT_READ, ("udp", ep))
        for ip, port in cfg.get("index", {}).get("listen", []):
            self.index_listeners.append(IndexListener(ip, int(port)))
        self.apply_index_modes()
        self.control_path = control_path
        if control_path:
            if os.path.exists(control_path):
                os.unlink(control_path)
            cs = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            cs.bind(control_path)
            cs.listen(8)
            cs.setblocking(False)
            self.control_sock = cs
            self.sel.register(cs, selectors.EVENT_READ, ("control_accept", cs))
        self.every(1.0, self.tick)
        ready = {
            "pid": os.getpid(),
            "servers": {n: [e.ip, e.port] for n, e in self.servers.items()},
            "index": [list(ls.addr) for ls in self.index_listeners],
            "control": control_path,
        }
        self.rec.write(ev="ready", **ready)
        if ready_path:
            tmp = ready_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(ready, f)
            os.replace(tmp, ready_path)

    # -- settings --------------------------------------------------------------
    @property
    def retries(self):
        return int(self.cfg.get("retries", 30))

    @property
    def rto(self):
        return float(self.cfg.get("rto_s", 0.5))

    def group_cfg(self, group):
        return self.cfg.get("groups", {}).get(group)

    def user_cfg(self, group, user):
        g = self.group_cfg(group)
        return None if g is None else g.get("users", {}).get(user)

    # -- timers ----------------------------------------------------------------
    def after(self, delay, fn):
        self.timer_n += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.timer_n, fn))

    def every(self, period, fn):
        def again():
            fn()
            self.after(period, again)
        self.after(period, again)

    def tick(self):
        now = time.monotonic()
        for ep in list(self.servers.values()) + list(self.forgers.values()):
            ep.housekeeping(now)
        timeout = float(self.cfg.get("member_timeout_s", 0) or 0)
        if timeout > 0:
            for key, m in list(self.members.items()):
                if now - m.last_seen > timeout:
                    del self.members[key]
                    self.rec.write(ev="note", what="member timed out", group=m.group,
                                   user=m.user)
        for ep in self.servers.values():
            if ep.heartbeat_s > 0 and ep.mute != "all":
                last = getattr(ep, "last_hb", 0)
                if now - last >= ep.heartbeat_s:
                    ep.last_hb = now
                    for m in self.members.values():
                        if m.server is ep:
                            ep.send_msg(m.ext, "U", W.build_body("ServerHearBeat"))

    # -- record ----------------------------------------------------------------
    def record_datagram(self, direction, ep, peer, data, error=None, note=None):
        ev = {"ev": direction, "srv": ep.name, "local": ep.local, "peer": ep_text(peer),
              "len": len(data), "hex": data.hex()}
        if error:
            ev["error"] = error
        if note:
            ev["note"] = note
        try:
            dg = W.parse_datagram(data)
        except W.WireError:
            self.rec.write(**ev)
            return
        ev["kind"] = dg.kind
        ev["seq"] = dg.seq
        if dg.kind in ("R", "U"):
            try:
                name, fields = W.parse_body(dg.payload)
                ev["msg"] = s(name)
                ev["fields"] = [s(f) for f in fields]
            except W.WireError:
                pass
        elif dg.kind == "S":
            try:
                i, n, _ = W.parse_slice(dg.payload)
                ev["slice"] = [i, n]
            except W.WireError:
                pass
        elif dg.kind == "D":
            try:
                sender, mark, plen, payload = W.parse_data_packet(dg.payload)
                ev.update(sender=s(sender), mark=s(mark), plen=s(plen),
                          payload=payload.hex())
            except W.WireError:
                pass
        self.rec.write(**ev)

    def record_body(self, direction, ep, peer, kind, seq, body, **extra):
        ev = {"ev": direction, "srv": ep.name, "local": ep.local, "peer": ep_text(peer),
              "kind": kind, "seq": seq, "len": len(body)}
        try:
            name, fields = W.parse_body(body)
            ev["msg"] = s(name)
            ev["fields"] = [s(f) for f in fields]
        except W.WireError:
            pass
        ev.update(extra)
        self.rec.write(**ev)

    # -- membership helpers ----------------------------------------------------
    def member_at(self, group, user, src):
        """The member (group, user) when it is registered from src, else None."""
        m = self.members.get((group, user))
        return m if m is not None and m.ext == src else None

    def member_by_name(self, group, user):
        m = self.members.get((group, user))
        if m is None:
            for (g, u), mm in self.members.items():
                if g == group and u.lower() == user.lower():
                    return mm
        return m

    def member_by_vip(self, group, vip):
        for m in self.members.values():
            if m.group == group and m.vip == vip:
                return m
        return None

    def member_by_src(self, src):
        for m in self.members.values():
            if m.ext == src:
                return m
        return None

    def send_to_member(self, m, kind, name, fields=(), raw_tail=None):
        """Messages to a member always leave from its own server's socket."""
        return m.server.send_msg(m.ext, kind, W.build_body(name, fields, raw_tail))

    def challenge(self, ep, src, group, user):
        """The server does not know this client: ask about it, which makes a client
        log in again."""
        if self.cfg.get("challenge_unknown", True):
            ep.send_msg(src, "R", W.build_body("RequestPeerInfoByName", [group, user]))

    # -- dispatch --------------------------------------------------------------
    def parse_message(self, ep, src, body):
        """(name, fields) of a received body as texts, or None (recorded) when it has
        no name."""
        try:
            name, fields = W.parse_body(body)
        except W.WireError as e:
            self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src), why=str(e))
            return None
        return s(name), [s(x) for x in fields]

    def dispatch(self, ep, src, kind, body, name, f):
        handler = HANDLERS.get(name)
        if handler is None:
            self.rec.write(ev="note", srv=ep.name, peer=ep_text(src),
                           what="no handler", msg=name)
            return
        try:
            handler(self, ep, src, kind, body, f)
        except Exception as e:  # no datagram may stop the service; the record tells
            self.rec.write(ev="error", srv=ep.name, peer=ep_text(src), msg=name,
                           what="%s: %s" % (type(e).__name__, e))

    def sender_user(self, name, f, src):
        if name == "Register" and len(f) >= 2:
            return f[1]
        m = self.member_by_src(src)
        return m.user if m else None

    def apply_rules(self, ep, src, name, f):
        """Scripted behaviour: runs the "do" commands of every matching rule and says
        what becomes of the message: "pass", "drop" (acknowledged, not handled) or
        "silent" (neither acknowledged nor handled)."""
        verdict = "pass"
        for i, rule in enumerate(self.cfg.get("rules", [])):
            if rule.get("on") not in (name, "*"):
                continue
            if "server" in rule and rule["server"] != ep.name:
                continue
            if "user" in rule and rule["user"] != self.sender_user(name, f, src):
                continue
            if "group" in rule and (not f or rule["group"] != f[0]):
                continue
            hits = self.rule_hits.get(i, 0) + 1
            self.rule_hits[i] = hits
            nth = rule.get("nth")
            if nth is not None and hits < int(nth):
                continue
            fired = self.rule_fired.get(i, 0)
            times = rule.get("times")
            if times is not None and fired >= int(times):
                continue
            self.rule_fired[i] = fired + 1
            self.rec.write(ev="rule", index=i, on=name, srv=ep.name, peer=ep_text(src))
            ctx = {"server": ep, "sender": src}
            delay = float(rule.get("delay", 0) or 0)
            for cmd in rule.get("do", []):
                if delay > 0:
                    self.after(delay, lambda c=cmd: self.run_scripted(c, ctx))
                else:
                    self.run_scripted(cmd, ctx)
            if rule.get("drop"):
                v = "drop" if rule.get("ack", True) else "silent"
                verdict = "silent" if "silent" in (verdict, v) else v
                self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src), msg=name,
                               why="rule %d" % i)
        return verdict

    def run_scripted(self, cmd, ctx):
        try:
            self.handle_command(cmd, ctx)
        except Exception as e:  # a bad rule must not stop the service
            self.rec.write(ev="error", what="rule command %r: %s: %s"
                           % (cmd, type(e).__name__, e))

    # -- handlers --------------------------------------------------------------
    def on_register(self, ep, src, kind, body, f):
        if len(f) < 3:
            return
        group, user, secret = f[0], f[1], f[2]
        g = self.group_cfg(group)
        u = self.user_cfg(group, user)

        def refuse(code, result="Fail"):
            fields = [result, "0.0.0.0", "0.0.0.0", code, "0", "", "", "",
                      src[0], str(src[1]), "0", "2", "0"]
            ep.send_msg(src, "R", W.build_body("AuthResult", fields))

        if g is None:
            return refuse("02")
        allowed = set(g.get("servers") or self.servers) | set((u or {}).get("servers") or [])
        if ep.name not in allowed:
            return refuse("56")
        if u is None or secret != expected_password(u.get("password", "")) + g.get("ikey", ""):
            return refuse("01")
        scripted = u.get("refuse") or g.get("refuse")
        if scripted:
            used = self.refusals_used.get((group, user), 0)
            times = scripted.get("times")
            if times is None or used < int(times):
                self.refusals_used[(group, user)] = used + 1
                return refuse(str(scripted.get("code", "50")), scripted.get("result", "Fail"))
        old = self.members.get((group, user))
        if old is not None and old.ext != src:
            policy = g.get("duplicate", "replace")
            if policy == "refuse":
                return refuse("50")
            self.send_to_member(old, "R", "KickOutYou",
                                [group, user, src[0], str(src[1]), ep.id, "1"])
        vip = self.allocate_vip(group, user, g, u)
        if vip is None:
            return refuse("52")
        net = ipaddress.ip_network(g["subnet"], strict=False)
        m = Member(group, user, vip, ep, src)
        m.register = f
        auth = dict(DEFAULT_AUTH)
        auth.update(g.get("auth", {}))
        auth.update(u.get("auth", {}))
        m.isp = auth.get("isp") or "0"
        self.members[(group, user)] = m
        values = {"ext_ip": src[0], "ext_port": str(src[1])}
        values.update(auth)     # a test may state another external address
        fields = ["Success", vip, str(net.netmask), "00"]
        for key in AUTH_ORDER:
            v = values.get(key)
            if v is None:
                break
            fields.append(str(v))
        ep.send_msg(src, "R", W.build_body("AuthResult", fields))

    def allocate_vip(self, group, user, g, u):
        if u.get("ip"):
            return u["ip"]
        key = (group, user)
        if key in self.assigned:
            return self.assigned[key]
        net = ipaddress.ip_network(g["subnet"], strict=False)
        taken = set(self.assigned.values())
        taken.update(uc.get("ip") for uc in g.get("users", {}).values() if uc.get("ip"))
        for host in net.hosts():
            h = str(host)
            if h not in taken:
                self.assigned[key] = h
                return h
        return None

    def on_heartbeat(self, ep, src, kind, body, f):
        if len(f) < 2:
            return
        m = self.member_at(f[0], f[1], src)
        if m is None:
            return self.challenge(ep, src, f[0], f[1])
        m.last_seen = time.monotonic()

    def on_user_quit(self, ep, src, kind, body, f):
        if len(f) < 2:
            return
        if self.member_at(f[0], f[1], src) is not None:
            del self.members[(f[0], f[1])]

    def on_request_peer_info(self, ep, src, kind, body, f):
        if len(f) < 2:
            return
        asker = self.member_by_src(src)
        if asker is None:
            return self.challenge(ep, src, f[0], f[1])
        asker.last_seen = time.monotonic()
        m = self.member_by_name(f[0], f[1])
        if m is None or m.group != asker.group:
            return
        fields = [m.group, m.user, m.vip, m.ext[0], str(m.ext[1]), m.server.id]
        asker.server.send_msg(src, "R", W.build_body("RequestPeerInfoByNameAck", fields))

    def on_introduce_req(self, ep, src, kind, body, f, by_name):
        if len(f) < 3:
            return
        group, user, target = f[0], f[1], f[2]
        req = self.member_at(group, user, src)
        if req is None:
            return self.challenge(ep, src, group, user)
        req.last_seen = time.monotonic()
        tm = self.member_by_name(group, target) if by_name else self.member_by_vip(group, target)
        flag = "1" if by_name else "0"
        if tm is None or tm is req:
            return self.send_to_member(req, "R", "IntroduceNak", [target, "no such user", flag])
        extra = (f + [""] * 8)[3:8]
        lan, _srv, crypt, version, mport = extra
        key = (group, tm.user, req.user)
        self.pending_intro[key] = {"target": target, "flag": flag, "t": time.monotonic()}
        self.send_to_member(tm, "R", "ContactReq", [
            req.user, req.vip, req.ext[0], str(req.ext[1]), lan, req.isp,
            req.server.local, crypt, version, mport])
        timeout = float(self.cfg.get("contact_timeout_s", 5))

        def expire():
            p = self.pending_intro.get(key)
            if p is not None and p["t"] <= time.monotonic() - timeout + 0.01:
                del self.pending_intro[key]
                r = self.members.get((group, req.user))
                if r is not None:
                    self.send_to_member(r, "R", "IntroduceNak", [target, "no answer", flag])
        self.after(timeout, expire)

    def on_contact_ack(self, ep, src, kind, body, f):
        if len(f) < 4:
            return
        group, user, requester, answer = f[0], f[1], f[2], f[3]
        tm = self.member_at(group, user, src)
        if tm is None:
            return self.challenge(ep, src, group, user)
        tm.last_seen = time.monotonic()
        p = self.pending_intro.pop((group, user, requester), None)
        req = self.member_by_name(group, requester)
        if req is None:
            return
        target = p["target"] if p else user
        flag = p["flag"] if p else "1"
        if answer != "OK":
            return self.send_to_member(req, "R", "IntroduceNak", [target, "refused", flag])
        lan, _srv, crypt, version, mport = (f + [""] * 9)[4:9]
        self.send_to_member(req, "R", "IntroduceAck", [
            tm.user, tm.vip, tm.ext[0], str(tm.ext[1]), lan, tm.isp, tm.server.local,
            crypt, version, mport])

    def relay_to_user(self, ep, src, kind, group, from_user, to_user, body):
        """Pass a body on unchanged to a member, from that member's own server."""
        if self.member_at(group, from_user, src) is None:
            self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                           why="sender is not a member at this address")
            return
        m = self.member_by_name(group, to_user)
        if m is None:
            self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src), why="no such user",
                           user=to_user)
            return
        # A body that came in slices may have been either; relays of it go unreliable.
        m.server.send_msg(m.ext, "R" if kind == "R" else "U", body)

    def on_crypt_para(self, ep, src, kind, body, f):
        if len(f) >= 3:
            self.relay_to_user(ep, src, kind, f[0], f[1], f[2], _plain(body))

    def on_path_test(self, ep, src, kind, body, f):
        if len(f) < 5:
            return
        body = _plain(body)
        path = f[4]
        if path.isdigit() and int(path) < 10 and path == "2" and len(f) < 8:
            body = body + W.escape(W.to_bytes(ep_text(src))) + b";"
        self.relay_to_user(ep, src, kind, f[0], f[2], f[1], body)

    def on_path_test_ack(self, ep, src, kind, body, f):
        if len(f) >= 5:
            self.relay_to_user(ep, src, kind, f[0], f[2], f[1], _plain(body))

    def on_fwd_msg(self, ep, src, kind, body, f):
        """FwdMsg;<type>;<ip>;<port>;<raw body>; : the raw body goes out with the given
        type from this socket, to a member's endpoint only."""
        split = _raw_head(body, 4)
        if split is None:
            return
        (_, ptype, ip, port), tail = split
        if self.member_by_src(src) is None:
            return self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                                  why="FwdMsg from a non-member")
        if not port.isdigit() or ptype not in ("U", "R"):
            return
        dst = (ip, int(port))
        if self.member_by_src(dst) is None:
            # Only members' endpoints: the server must not reflect traffic anywhere.
            return self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                                  why="FwdMsg to an address that is no member")
        inner = tail[:-1] if tail.endswith(b";;") else tail
        ep.send_msg(dst, ptype, inner)

    def on_net_rtt_test(self, ep, src, kind, body, f):
        if len(f) >= 3:
            ep.send_msg(src, "U", W.build_body("NetRTTTestAck", ["1", f[1], f[2]]))

    def on_data_msg(self, ep, src, kind, body, f):
        """DataMsg;<group>;<user>;<virtual ip>;<data packet without its NUL>: the packet
        goes to that member as a "D" datagram from the member's own server."""
        split = _raw_head(body, 4)
        if split is None:
            return
        (_, group, user, dst), tail = split
        if self.member_at(group, user, src) is None:
            return self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                                  why="DataMsg sender is not a member at this address")
        m = self.member_by_vip(group, dst)
        if m is None:
            return self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                                  why="DataMsg to an unknown virtual address", vip=dst)
        if not tail.startswith(b"STUN;000000000;D;"):
            return self.rec.write(ev="drop", srv=ep.name, peer=ep_text(src),
                                  why="DataMsg without a data packet")
        m.server.send_datagram(tail + b"\x00", m.ext)

    def on_record_only(self, ep, src, kind, body, f):
        m = self.member_by_src(src)
        if m is not None:
            m.last_seen = time.monotonic()

    # -- index service ---------------------------------------------------------
    def index_mode(self, listener):
        """"normal", "silent" (never answers), "close" (closes at once) or "down"
        (refuses connections): per address in index.modes, else index.mode."""
        icfg = self.cfg.get("index", {})
        return ((icfg.get("modes") or {}).get(ep_text(listener.addr))
                or icfg.get("mode") or "normal")

    def apply_index_modes(self):
        for il in self.index_listeners:
            down = self.index_mode(il) == "down"
            if down and il.sock is not None:
                self.sel.unregister(il.sock)
                il.sock.close()
                il.sock = None
            elif not down and il.sock is None:
                self.sel.register(il.open(), selectors.EVENT_READ, ("accept", il))

    def on_accept(self, il):
        try:
            c, _ = il.sock.accept()
        except OSError:
            return
        mode = self.index_mode(il)
        self.rec.write(ev="http_accept", local=ep_text(il.addr),
                       peer=ep_text(c.getpeername()), mode=mode)
        if mode == "close":
            c.close()
            return
        c.setblocking(False)
        conn = HttpConn(c, il)
        self.http[c.fileno()] = conn
        self.sel.register(c, selectors.EVENT_READ, ("http", conn))

    def close_http(self, conn):
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        self.http.pop(conn.sock.fileno(), None)
        conn.sock.close()

    def on_http(self, conn):
        try:
            data = conn.sock.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            return self.close_http(conn)
        conn.buf += data
        if len(conn.buf) > 16384:
            return self.close_http(conn)
        end = conn.buf.find(b"\n\n")
        end2 = conn.buf.find(b"\r\n\r\n")
        if end < 0 and end2 < 0:
            return
        if self.index_mode(conn.listener) == "silent":
            return
        reply = self.index_reply(conn.buf, conn)
        conn.sock.setblocking(True)
        conn.sock.settimeout(2.0)
        try:
            conn.sock.sendall(reply)
        except OSError:
            pass
        self.close_http(conn)

    def index_reply(self, request, conn):
        text = s(request)
        line = text.split("\n", 1)[0].rstrip("\r")
        host = ""
        for h in text.split("\n")[1:]:
            if h.lower().startswith("host:"):
                host = h[5:].strip()
        path = ""
        if line.startswith("GET ") and " HTTP/" in line:
            path = line[4:line.rindex(" HTTP/")]
        query = {}
        if path.startswith(INDEX_PATH + "?"):
            q = path[len(INDEX_PATH) + 1:]
            # The query is not URL-encoded: take the three keys in their fixed order.
            for key, nxt in (("group_name=", "&user_name="), ("user_name=", "&passwd="),
                             ("passwd=", None)):
                if not q.startswith(key):
                    break
                q = q[len(key):]
                if nxt is None:
                    query[key[:-1]] = q
                    break
                j = q.find(nxt)
                if j < 0:
                    query[key[:-1]] = q
                    break
                query[key[:-1]] = q[:j]
                q = q[j + 1:]
        group = query.get("group_name")
        user = query.get("user_name")
        g = self.group_cfg(group) if group is not None else None
        u = self.user_cfg(group, user) if g is not None else None
        if g is not None and g.get("index_reply") is not None:
            token = g["index_reply"]
        elif not path.startswith(INDEX_PATH):
            token = None
        elif g is None or u is None or query.get("passwd") != expected_password(
                u.get("password", "")):
            token = "x;01;"
        else:
            names = u.get("servers") or g.get("servers") or list(self.servers)
            eps = [self.servers[n] for n in names if n in self.servers]
            code = g.get("index_code")
            if code is not None:
                token = "x;%s;" % code
            elif not eps:
                token = "x;02;"
            else:
                token = "x;00;" + "".join("%s;%d;" % (e.ip, e.port) for e in eps)
        self.rec.write(ev="http", local=ep_text(conn.listener.addr),
                       peer=ep_text(conn.sock.getpeername()), request=text, path=path,
                       host=host, query=query, reply=token)
        if token is None:
            return b"HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n"
        return HTTP_HEADER + token.encode("latin-1") + b"\n"

    # -- commands --------------------------------------------------------------
    def endpoint_for(self, where, ctx):
        """The socket a command sends from: a server name, [ip, port] (a forger,
        bound on first use), or by default the receiving server of a rule."""
        if where is None:
            return ctx.get("server")
        if isinstance(where, str):
            return self.servers.get(where)
        key = (where[0], int(where[1]))
        ep = self.forgers.get(key)
        if ep is None:
            ep = Endpoint(self, "forger:%s:%d" % key, key[0], key[1], forger=True)
            self.forgers[key] = ep
            self.sel.register(ep.sock, selectors.EVENT_READ, ("udp", ep))
        return ep

    def target_for(self, where, ctx):
        """(endpoint, member or None) a command sends to."""
        if where is None or where == "sender":
            src = ctx.get("sender")
            return src, (self.member_by_src(src) if src else None)
        if isinstance(where, dict):
            m = self.member_by_name(where.get("group"), where["user"]) if where.get("group") \
                else next((mm for mm in self.members.values() if mm.user == where["user"]), None)
            if m is None:
                raise KeyError("no member %r" % (where,))
            return m.ext, m
        return (where[0], int(where[1])), None

    def handle_command(self, cmd, ctx=None):
        ctx = ctx or {}
        c = cmd.get("cmd")
        if c == "ping":
            return {"ok": True}
        if c == "stop":
            self.stop = True
            return {"ok": True}
        if c == "members":
            return {"ok": True, "members": [m.info() for m in self.members.values()]}
        if c == "forget":
            if cmd.get("user") is None:      # the server lost every member
                self.members.clear()
                return {"ok": True}
            m = self.members.pop((cmd["group"], cmd["user"]), None)
            return {"ok": m is not None}
        if c == "mute":
            ep = self.servers[cmd["server"]]
            ep.mute = cmd.get("mode")
            return {"ok": True}
        if c == "set":
            node = self.cfg
            path = cmd["path"]
            for k in path[:-1]:
                node = node.setdefault(k, {}) if isinstance(node, dict) else node[k]
            node[path[-1]] = cmd.get("value")
            if path[0] == "index":
                self.apply_index_modes()
            return {"ok": True}
        if c in ("send", "send_raw"):
            to, member = self.target_for(cmd.get("to"), ctx)
            if cmd.get("from") is not None:
                ep = self.endpoint_for(cmd["from"], ctx)
            elif member is not None:
                ep = member.server
            else:
                ep = ctx.get("server") or next(iter(self.servers.values()), None)
            if ep is None:
                return {"ok": False, "error": "no socket to send from"}
            if c == "send_raw":
                data = bytes.fromhex(cmd["hex"]) if "hex" in cmd else cmd["data"].encode("latin-1")
                ep.send_datagram(data, to, note="scripted")
                return {"ok": True}
            tail = cmd.get("raw_tail")
            body = W.build_body(cmd["msg"], cmd.get("fields", []),
                                tail.encode("latin-1") if tail is not None else None)
            seq = ep.send_msg(to, cmd.get("type", "R"), body, note="scripted")
            return {"ok": True, "seq": seq, "from": ep.local, "to": ep_text(to)}
        return {"ok": False, "error": "unknown command %r" % c}

    def on_control_accept(self, cs):
        try:
            c, _ = cs.accept()
        except OSError:
            return
        c.setblocking(False)
        self.controls[c.fileno()] = [c, b""]
        self.sel.register(c, selectors.EVENT_READ, ("control", c))

    def on_control(self, c):
        entry = self.controls.get(c.fileno())
        try:
            data = c.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(c)
            self.controls.pop(c.fileno(), None)
            c.close()
            return
        entry[1] += data
        while b"\n" in entry[1]:
            line, entry[1] = entry[1].split(b"\n", 1)
            try:
                cmd = json.loads(line)
                self.rec.write(ev="command", cmd=cmd)
                reply = self.handle_command(cmd)
            except Exception as e:  # a bad command must not stop the service
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            c.setblocking(True)
            c.settimeout(2.0)
            try:
                c.sendall((json.dumps(reply) + "\n").encode())
            except OSError:
                pass
            c.setblocking(False)

    # -- loop ------------------------------------------------------------------
    def run(self):
        while not self.stop:
            now = time.monotonic()
            wait = 0.05
            if self.timers:
                wait = max(0.0, min(wait, self.timers[0][0] - now))
            for key, _ in self.sel.select(wait):
                kind, obj = key.data
                if kind == "udp":
                    obj.on_readable()
                elif kind == "accept":
                    self.on_accept(obj)
                elif kind == "http":
                    self.on_http(obj)
                elif kind == "control_accept":
                    self.on_control_accept(obj)
                elif kind == "control":
                    self.on_control(obj)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, fn = heapq.heappop(self.timers)
                fn()
            for ep in list(self.servers.values()) + list(self.forgers.values()):
                if ep.mute != "all":
                    ep.retransmit(now)
            for conn in list(self.http.values()):
                if now - conn.opened > 60:
                    self.close_http(conn)
        self.rec.write(ev="stopped")
        if self.control_path and os.path.exists(self.control_path):
            os.unlink(self.control_path)


def _plain(body):
    """A received body as it is relayed: without a NUL that may trail it."""
    return body[:-1] if body.endswith(b"\x00") else body


def _raw_head(body, count):
    """The first count fields of a body cut raw (relay prefixes carry no escapes) as
    texts, and the raw rest; None when the body is too short."""
    try:
        parts, tail = W.split_raw(_plain(body), count)
    except W.WireError:
        return None
    return [s(p) for p in parts], tail


HANDLERS = {
    "Register": StandIn.on_register,
    "HearBeat": StandIn.on_heartbeat,
    "UserQuit": StandIn.on_user_quit,
    "RequestPeerInfoByName": StandIn.on_request_peer_info,
    "IntroduceReqByName": lambda a, *x: a.on_introduce_req(*x, by_name=True),
    "IntroduceReqByIP": lambda a, *x: a.on_introduce_req(*x, by_name=False),
    "ContactAck": StandIn.on_contact_ack,
    "CryptPara": StandIn.on_crypt_para,
    "PathTest": StandIn.on_path_test,
    "PathTestAck": StandIn.on_path_test_ack,
    "FwdMsg": StandIn.on_fwd_msg,
    "NetRTTTest": StandIn.on_net_rtt_test,
    "DataMsg": StandIn.on_data_msg,
    "KickOutUsr": StandIn.on_record_only,
    "DebugMsg": StandIn.on_record_only,
    "RequestPeerInfoByNameAck": StandIn.on_record_only,
}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--config", required=True, help="JSON configuration file")
    ap.add_argument("--record", help="JSON-lines record to append to")
    ap.add_argument("--control", help="UNIX socket path for commands")
    ap.add_argument("--ready", help="file written with the bound endpoints once ready")
    ap.add_argument("--max-seconds", type=float, default=3600,
                    help="stop on its own after this long (a safety bound)")
    args = ap.parse_args(argv)
    with open(args.config) as f:
        cfg = json.load(f)
    app = StandIn(cfg, args.record, args.control, args.ready)

    def on_signal(signum, frame):
        app.stop = True
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    app.after(args.max_seconds, lambda: setattr(app, "stop", True))
    app.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
