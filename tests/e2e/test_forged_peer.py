"""A host on the underlay that is no member of the group forges "Hello"s and data packets
to alice, in the name of bob or of members it makes up. It must neither receive a data
packet of alice's nor write a frame into her LAN, and alice must keep reaching bob.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)   P-c2 bob 10.1.0.6 (198.18.1.2)
    P-c3 forger (198.18.1.3): no login, a bare UDP socket sending to alice's listen port

The cases, each with a fresh pair of clients in the one lab (a case that breaks the pair
leaves nothing behind for the next):
  a. both encrypt, key agreed: a "Hello" from "ghost" with bob's virtual address and
     reply flag "0", the same 0.5 s later, then one with reply flag "1";
  c. both encrypt, key agreed: fresh made-up names at 50 a second for 10 s, all claiming
     bob's virtual address, each a "Hello" with reply flag "0" and then one with "1"; then
     5 s of the same with an address no member holds for each name, where the Hellos do
     make nodes (the introductions they ask for are counted);
  d. both encrypt, key agreed: plain ("P") data packets in bob's name that carry an echo
     request to alice, 5 a second for 10 s, with and without the sender field;
  e. both encrypt, key agreed: 5 a second for 5 s, a "Hello" from a fresh made-up name
     with an address no member holds, and at once a plain data packet in that name that
     carries an echo request to alice;
  b. alice does not encrypt, bob does: right after alice's new login (the stand-in sends
     her "ServerQuit"), before she has a node for bob, a "Hello" in bob's real name with
     reply flag "0" and at once one with "1"; the stand-in leaves her first request for
     bob by name unanswered, so her first frames find the node that Hello made.
     This pair is also the one where only one side encrypts: frames go both ways.

In every case, counted by nftables during and after the forging:
  - no data packet of alice's reaches the forger's host (counted there, any port);
  - the forged echo requests never reach alice's device, nor leave her answered;
  - with encryption on, every data packet alice sends straight to a peer is enciphered,
    and so is every frame of hers the stand-in relays (no new key is agreed meanwhile);
  - alice's pings to bob are answered: the first within 10 s, 8 of a burst of 10;
and the forgeries did reach alice's client (her output shows them), so no case passes
because nothing arrived.
"""

import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab, lanwire as W  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = "enable_encrypt=1\n"
SUCCEED = "crypt paras negotioation succeed"
FIRST_REPLY_S = 10
BURST = 10
BURST_MIN = 8
STREAM_S = 10.0
FORGED_ID = 0x4C57      # the ICMP identifier of the forged echo requests


def _hex(text):
    return "0x" + text.encode("latin-1").hex()


def _checksum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def virtual_mac(ip):
    return b"\x00\x00" + socket.inet_aton(ip)


def echo_request(dst_mac, src_ip, dst_ip, seq):
    """An Ethernet frame with an ICMP echo request, checksums right, from src_ip's virtual
    MAC address."""
    icmp = struct.pack("!BBHHH", 8, 0, 0, FORGED_ID, seq) + b"forged in bob's name".ljust(32, b".")
    icmp = icmp[:2] + struct.pack("!H", _checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return dst_mac + virtual_mac(src_ip) + b"\x08\x00" + ip + icmp


def hello(name, vip, reply):
    return W.build_body("Hello", [name, vip, "0", "1", reply, "3.4.0", "", "198.18.0.11:1800"])


class Counters:
    """Named nftables counters in one namespace: chains maps a hook to rules that end
    with "counter name N"."""

    def __init__(self, host, table, chains):
        self.host = host
        self.table = table
        names = sorted({r.rsplit(" ", 1)[1] for rules in chains.values() for r in rules})
        text = "table ip %s {\n" % table + "".join(" counter %s {}\n" % n for n in names)
        for i, (hook, rules) in enumerate(chains.items()):
            text += (" chain c%d {\n  type filter hook %s; policy accept;\n" % (i, hook)
                     + "".join("  %s\n" % r for r in rules) + " }\n")
        host.run(["nft", "-f", "-"], input=text + "}\n")

    def read(self):
        r = self.host.run(["nft", "-j", "list", "counters", "table", "ip", self.table])
        return {c["counter"]["name"]: c["counter"]["packets"]
                for c in json.loads(r.stdout)["nftables"] if "counter" in c}

    def reset(self):
        self.host.run(["nft", "reset", "counters", "table", "ip", self.table])


class Forger:
    """The third host's socket: it sends what a case forges and takes in what alice sends
    it, acknowledging her reliable messages as any peer would (the counting is nftables')."""

    def __init__(self, host):
        self.peer = host.raw_peer()
        self.sock = self.peer.sock
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                self.peer.recv(0.2)     # acknowledges what needs it
            except (OSError, W.WireError):
                continue

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2.0)

    def send_hello(self, to, name, vip, reply):
        self.sock.sendto(W.frame(self.peer.seq.next(), "R", hello(name, vip, reply)), to)

    def send_data(self, to, sender, frame):
        self.sock.sendto(W.data_packet(sender, frame), to)

    def paced(self, seconds, per_second, send_one):
        """Calls send_one(i) per_second times a second for seconds; bounded in count and
        time. Returns how many were sent."""
        total = int(seconds * per_second)
        start = time.monotonic()
        sent = 0
        while sent < total and time.monotonic() - start < seconds + 5:
            due = min(total, int((time.monotonic() - start) * per_second) + 1)
            while sent < due:
                send_one(sent)
                sent += 1
            time.sleep(0.005)
        return sent


def ping_figures(host, vip):
    """(seconds to the first echo reply or None, replies of a burst of BURST)."""
    start = time.monotonic()
    r = host.run(["ping", "-n", "-c", "1", "-i", "0.5", "-w", str(FIRST_REPLY_S), vip],
                 timeout=FIRST_REPLY_S + 5, check=False)
    first = time.monotonic() - start if r.returncode == 0 else None
    r = host.run(["ping", "-n", "-c", str(BURST), "-i", "0.3", "-W", "2", "-w", "12", vip],
                 timeout=20, check=False)
    m = re.search(r"(\d+) received", r.stdout)
    return first, int(m.group(1)) if m else 0


def forge_while_pinging(test, host, vip, forge, seconds):
    """Runs forge() on a thread for about seconds while host pings vip; returns (forge's
    result, ping figures)."""
    done = {}
    t = threading.Thread(target=lambda: done.update(r=forge()), daemon=True)
    t.start()
    figures = ping_figures(host, vip)
    t.join(timeout=seconds + 30)
    test.assertFalse(t.is_alive())
    return done.get("r"), figures


class ForgedPeerTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    # -- the lab ---------------------------------------------------------------------
    def start_pair(self, case, alice_extra, bob_extra):
        """Fresh clients for a case (the last case's are stopped first); returns when
        alice's pings reach bob and, with both encrypting, a key is agreed."""
        for p in self.procs:
            p.stop()
        self.p1 = self.c1.spawn([self.pelto, pair.settings(self.lab, "alice", 0, alice_extra)],
                                name="alice-" + case)
        self.p2 = self.c2.spawn([self.pelto, pair.settings(self.lab, "bob", 0, bob_extra)],
                                name="bob-" + case)
        self.procs = [self.p1, self.p2]
        self.assertTrue(pair.wait_vip(self.c1, ALICE), self.p1.output()[-3000:])
        self.assertTrue(pair.wait_vip(self.c2, BOB), self.p2.output()[-3000:])
        r = pair.ping_until(self.c1, BOB)
        self.assertEqual(0, r.returncode, r.stdout + self.tails())
        if ENCRYPT in alice_extra and ENCRYPT in bob_extra:
            self.assertTrue(netlab.wait_for(lambda: SUCCEED in self.p1.output(), 10), self.tails())
        reg = self.svc.records(ev="rx", msg="Register", peer=lambda p: p.startswith(self.c1.ip + ":"))
        self.alice_at = (self.c1.ip, int(reg[-1]["peer"].rsplit(":", 1)[1]))

    def tails(self):
        return "\nalice:\n%s\nbob:\n%s" % (self.p1.output()[-4000:], self.p2.output()[-2000:])

    def begin(self):
        """Counters from zero; the start of the case's window."""
        for c in (self.alice, self.third):
            c.reset()
        self.t0 = time.time()
        self.out0 = len(self.p1.output())
        self.agreed0 = self.p1.output().count(SUCCEED)

    def check(self, case, encrypted, pings, figures=None):
        """The checks of every case, on the counts since begin(); pings are the
        (first, burst) figures taken during and after the forging."""
        alice, third = self.alice.read(), self.third.read()
        relayed = self.svc.records(ev="tx", kind="D", sender="alice", t=lambda t: t > self.t0)
        marks = sorted({d.get("mark") for d in relayed})
        new_keys = self.p1.output().count(SUCCEED) - self.agreed0
        print("case %s: pings (first reply after s, burst replies) %s; alice's data packets at "
              "the forger %d (datagrams %d); forged echo requests at her device %d, answered %d; "
              "her direct data packets %d, plain %d; relayed %d, marks %s; keys agreed %d%s"
              % (case, [(None if f is None else round(f, 1), n) for f, n in pings],
                 third["alice_data"], third["alice_any"], alice["forged_in"], alice["forged_answered"],
                 alice["direct_data"], alice["direct_plain"], len(relayed), marks, new_keys,
                 "; " + figures if figures else ""))
        sys.stdout.flush()
        self.assertEqual(0, third["alice_data"], "alice's data packets reached the forger's host %s%s"
                         % (third, self.tails()))
        self.assertEqual(0, alice["forged_in"], alice)
        self.assertEqual(0, alice["forged_answered"], alice)
        for first, burst in pings:
            self.assertIsNotNone(first, "no echo reply from bob within %d s%s" % (FIRST_REPLY_S, self.tails()))
            self.assertGreaterEqual(burst, BURST_MIN, "%d of %d pings answered%s" % (burst, BURST, self.tails()))
        if encrypted:
            self.assertEqual(0, new_keys, "a key was agreed again" + self.tails())
            self.assertEqual(0, alice["direct_plain"], alice)
            self.assertGreater(alice["direct_data"], 0, alice)
            self.assertEqual([], [m for m in marks if m != "E"], relayed[:3])

    def pinging_during(self, forge):
        """Runs forge() on a thread while alice pings bob; returns (forge's result,
        ping figures)."""
        return forge_while_pinging(self, self.c1, BOB, forge, STREAM_S)

    # -- the cases -------------------------------------------------------------------
    def case_made_up_name_three_times(self):
        self.start_pair("a", ENCRYPT, ENCRYPT)
        self.begin()
        for reply in ("0", "0", "1"):
            self.forger.send_hello(self.alice_at, "ghost", BOB, reply)
            time.sleep(0.5)
        self.p1.wait_output('RX Hello from: "ghost(InterIP:%s,ExtAddr:%s/' % (BOB, self.c3.ip), timeout=10)
        self.check("a", True, [ping_figures(self.c1, BOB)])

    def case_stream_of_fresh_names(self):
        self.start_pair("c", ENCRYPT, ENCRYPT)
        self.begin()
        sent, during = self.pinging_during(lambda: self.stream_of_names(BOB))
        after = ping_figures(self.c1, BOB)
        out = self.p1.output()[self.out0:]
        self.assertGreater(out.count('RX Hello from: "ghost'), 0, out[-3000:])
        self.check("c", True, [during, after], "%d names sent; %s" % (sent, self.nodes_and_requests(out)))
        # The same stream with an address of its own for each name: here the Hellos make
        # nodes, each of which asks the server once.
        self.begin()
        sent, during = self.pinging_during(lambda: self.stream_of_names(None, STREAM_S / 2))
        out = self.p1.output()[self.out0:]
        self.check("c, free addresses", True, [during],
                   "%d names sent; %s" % (sent, self.nodes_and_requests(out)))

    def stream_of_names(self, vip, seconds=STREAM_S):
        """Fresh made-up names, 50 a second: a Hello with reply flag "0" and one with "1"
        for each, claiming vip, or without vip each an address no member holds."""
        def one(i):
            name = "ghost%s%04d" % ("" if vip else "x", i)
            claim = vip or "10.1.0.%d" % (20 + i % 200)
            for reply in ("0", "1"):
                self.forger.send_hello(self.alice_at, name, claim, reply)
        return self.forger.paced(seconds, 50, one)

    def nodes_and_requests(self, out):
        """The nodes made for made-up names since begin() and the introductions asked for
        them, in all and the most in one second of the stand-in's clock."""
        asked = [r["t"] for r in self.svc.records(ev="rx", msg="IntroduceReqByName", t=lambda t: t > self.t0)
                 if len(r["fields"]) > 2 and r["fields"][1] == "alice" and r["fields"][2].startswith("ghost")]
        most = max((sum(1 for u in asked if t <= u < t + 1) for t in asked), default=0)
        return "%d nodes made, %d introductions asked, at most %d in a second" % (
            out.count("enter CreateNewStunNode username:ghost"), len(asked), most)

    def alice_mac(self):
        """The link-layer address of alice's TAP interface."""
        r = self.c1.run(["ip", "-j", "addr", "show"])
        macs = [bytes.fromhex(i["address"].replace(":", "")) for i in json.loads(r.stdout)
                if any(a.get("local") == ALICE for a in i.get("addr_info", []))]
        self.assertEqual(1, len(macs), r.stdout)
        return macs[0]

    def case_plain_data_in_bobs_name(self):
        self.start_pair("d", ENCRYPT, ENCRYPT)
        mac = self.alice_mac()
        self.begin()

        def one(i):
            self.forger.send_data(self.alice_at, "bob" if i % 2 == 0 else "", echo_request(mac, BOB, ALICE, i + 1))
        sent, during = self.pinging_during(lambda: self.forger.paced(STREAM_S, 5, one))
        after = ping_figures(self.c1, BOB)
        out = self.p1.output()[self.out0:]
        arrived = out.count("RecvData ip=%s port=%d" % (self.c3.ip, self.forger.peer.addr[1]))
        self.assertGreater(arrived, 0, out[-3000:])
        self.check("d", True, [during, after], "%d packets sent, %d seen by alice's client" % (sent, arrived))

    def case_data_in_a_made_up_name(self):
        self.start_pair("e", ENCRYPT, ENCRYPT)
        mac = self.alice_mac()
        self.begin()

        def one(i):
            name = "ghostd%03d" % i
            self.forger.send_hello(self.alice_at, name, "10.1.0.%d" % (20 + i), "0")
            self.forger.send_data(self.alice_at, name, echo_request(mac, BOB, ALICE, i + 1))
        sent, during = self.pinging_during(lambda: self.forger.paced(STREAM_S / 2, 5, one))
        out = self.p1.output()[self.out0:]
        arrived = out.count("RecvData ip=%s port=%d" % (self.c3.ip, self.forger.peer.addr[1]))
        self.assertGreater(arrived, 0, out[-3000:])
        self.check("e", True, [during], "%d names sent, %d packets seen by alice's client; %s"
                   % (sent, arrived, self.nodes_and_requests(out)))

    def case_real_name_after_a_new_login(self):
        self.start_pair("b", "", ENCRYPT)
        # The pair where only one side enciphers carries frames both ways.
        for host, vip in ((self.c1, BOB), (self.c2, ALICE)):
            first, burst = ping_figures(host, vip)
            self.assertTrue(first is not None and burst >= BURST_MIN, (host.name, first, burst, self.tails()))
        logins = dict(ev="tx", msg="AuthResult", peer=lambda p: p.startswith(self.c1.ip + ":"))
        before = len(self.svc.records(**logins))
        self.svc.server_quit("alice")
        self.svc.wait_record(timeout=30, count=before + 1, **logins)
        # Her first request for bob by name goes unanswered (a server slow to answer), so
        # the node the Hello makes lives until her frames bring bob's introduction: whatever
        # the timing of the two Hellos, the second finds that node, not an introduced one.
        self.svc.set(["rules"], [{"on": "IntroduceReqByName", "user": "alice", "drop": True, "times": 1}])
        self.begin()
        try:
            for reply in ("0", "1"):
                self.forger.send_hello(self.alice_at, "bob", BOB, reply)
            self.p1.wait_output('RX Hello from: "bob(InterIP:%s,ExtAddr:%s/' % (BOB, self.c3.ip), timeout=10)
            time.sleep(0.5)
            pings = [ping_figures(self.c1, BOB)]
        finally:
            self.svc.set(["rules"], [])
        out = self.p1.output()
        segment = out[out.rfind("AuthResult=Success"):]
        # The forged Hello came before any word of bob's: no node of his was made before it.
        forged = segment.find('RX Hello from: "bob(InterIP:%s,ExtAddr:%s/' % (BOB, self.c3.ip))
        earlier = [segment.find(t) for t in ('RX Hello from: "bob(InterIP:%s,ExtAddr:%s/' % (BOB, self.c2.ip),
                                             "ContactReq, username[bob]", "IntroduceAck, username[bob]",
                                             "enter CreateNewStunNode username:bob\n")]
        self.assertTrue(forged >= 0 and all(not 0 <= e < forged for e in earlier), (forged, earlier, segment[:4000]))
        first, burst = ping_figures(self.c2, ALICE)
        self.assertTrue(first is not None and burst >= BURST_MIN, ("bob to alice", first, burst, self.tails()))
        self.check("b", False, pings)
        # The node made from the Hello asked for bob's introduction by name, with encryption
        # off too (that request is the one dropped).
        self.assertEqual(1, len(self.svc.records(ev="rule", on="IntroduceReqByName", t=lambda t: t > self.t0)))

    def test_a_host_outside_the_group_gets_no_frame_of_alice_and_writes_none(self):
        with Lab() as lab:
            self.lab = lab
            self.svc = pair.service(lab)
            self.c1 = lab.add_client("c1")
            self.c2 = lab.add_client("c2")
            self.c3 = lab.add_client("c3")
            self.procs = []
            data = "ip protocol udp @th,176,24 %s" % _hex(";D;")      # payload bytes 14-16
            self.alice = Counters(self.c1, "lwforged", {
                "output priority 0": [
                    "%s counter name direct_data" % data,
                    "%s @th,200,%d %s counter name direct_plain" % (data, 8 * len("alice;P;"), _hex("alice;P;")),
                    "ip daddr %s icmp type echo-reply icmp id %d counter name forged_answered" % (BOB, FORGED_ID)],
                "prerouting priority -300": [
                    "ip saddr %s icmp type echo-request icmp id %d counter name forged_in" % (BOB, FORGED_ID)]})
            self.third = Counters(self.c3, "lwforged", {"input priority 0": [
                "ip saddr %s counter name alice_any" % self.c1.ip,
                "ip saddr %s %s counter name alice_data" % (self.c1.ip, data)]})
            self.forger = Forger(self.c3)
            cases = (("a", self.case_made_up_name_three_times),
                     ("c", self.case_stream_of_fresh_names),
                     ("d", self.case_plain_data_in_bobs_name),
                     ("e", self.case_data_in_a_made_up_name),
                     ("b", self.case_real_name_after_a_new_login))
            only = os.environ.get("LAN_FORGED_ONLY")   # letters of the cases, to look at some
            try:
                for case, run in cases:
                    if only and case not in only:
                        continue
                    with self.subTest(case=case):
                        run()
            finally:
                self.forger.close()


if __name__ == "__main__":
    netlab.main()
