"""What others send costs alice a bounded amount of her own traffic: a host on the underlay
that is no member sends her what anyone could, and what she sends because of it is counted.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800): counts her requests
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)   P-c2 bob 10.1.0.6 (198.18.1.2)
    P-c3 forger (198.18.1.3): plain UDP sockets that acknowledge nothing, and a raw socket
         (IP_HDRINCL) that writes the source address and port of its choice

Both encrypt and have agreed a key first. The phases, one pair of clients:
  hellos: one Hello from a name no one has ("zed", a made-up virtual address) and one from
     "ghost" claiming bob's address, each once, reliable, with a LAN list naming a sink
     port of the forger's; for 40 s at most one datagram back at each Hello's source, and
     nothing at the sink;
  path tests: path-test data ("PathTest" with path id 11), each naming a fresh made-up
     sender, 2000 a second for 20 s: at most 20 "IntroduceReqByName" in any second at the
     stand-in (counted as test_unknown_senders.py counts them);
  keys: "CryptPara" messages with four values naming random keys, and "E" data packets of
     garbage, alternately, 200 a second for 30 s, sent with bob's exact source address and
     port to alice, then with alice's to bob: the key messages each client sends (directly
     or through the stand-in) counted by nftables in its namespace, within the bound.
In each phase alice's pings to bob are answered during it and after it (first reply
within 10 s, 8 of a burst of 10), and the forgeries are seen to have arrived.
"""

import os
import random
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab, lanwire as W  # noqa: E402
from test_forged_peer import BURST_MIN, Counters, Forger, forge_while_pinging, ping_figures  # noqa: E402
from test_unknown_senders import (DELIVERY_JITTER_S, MOST_PER_SECOND, TIMING_SLACK,  # noqa: E402
                                  most_within, requests_for, rounded)

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = "enable_encrypt=1\n"
SUCCEED = "crypt paras negotioation succeed"
HELLO_WAIT_S = 40.0
PATH_TEST_RATE, PATH_TEST_S = 2000, 20.0
KEY_RATE, KEY_S = 200, 30.0
# Key messages a side may send in one key phase of 30 s: the attacked side's 6 budgeted
# replies, and for each the agreement it may set going (an offer, an answer and a
# confirmation between the two), plus the first offer of a fresh session a request to begin
# may start. On main, at these rates, several hundred.
KEY_MESSAGES_AT_MOST = 6 * 3 + 2
# "CryptPara" at the start of a message body: 17 bytes of header after the 8 of UDP.
KEY_MESSAGE = "ip protocol udp @th,200,72 0x%s" % b"CryptPara".hex()


def udp_datagram(src, dst, payload):
    """An IPv4 datagram with a UDP payload from src to dst ((address, port) each), for a raw
    socket that writes its own IP header. The UDP checksum is left 0 (none), as IPv4 allows."""
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.randrange(65536), 0, 64, 17, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    return ip + udp


class SourceForger:
    """A raw socket in the forger's namespace that sends UDP with any source."""

    def __init__(self, host):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
            return s
        self.sock = host.in_ns(make)

    def send(self, src, dst, payload):
        self.sock.sendto(udp_datagram(src, dst, payload), (dst[0], 0))

    def close(self):
        self.sock.close()


def random_hex(n=16):
    return "%0*X" % (2 * n, random.getrandbits(8 * n))


class BoundedRepliesTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def tails(self):
        return "\nalice:\n%s\nbob:\n%s" % (self.p1.output()[-4000:], self.p2.output()[-3000:])

    def registered_at(self, host):
        reg = self.svc.records(ev="rx", msg="Register", peer=lambda p: p.startswith(host.ip + ":"))
        return (host.ip, int(reg[-1]["peer"].rsplit(":", 1)[1]))

    def pinging_during(self, forge, seconds):
        """(forge's result, ping figures during it, ping figures after it)."""
        r, during = forge_while_pinging(self, self.c1, BOB, forge, seconds)
        return r, during, ping_figures(self.c1, BOB)

    def check_pings(self, phase, during, after):
        for when, (first, got) in (("during", during), ("after", after)):
            self.assertIsNotNone(first, "%s: no echo reply %s it%s" % (phase, when, self.tails()))
            self.assertGreaterEqual(got, BURST_MIN, "%s, %s it: %d answered%s" % (phase, when, got, self.tails()))

    # -- the phases -------------------------------------------------------------------
    def phase_hellos(self):
        def bound():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((self.c3.ip, 0))
            return s
        zed, ghost, sink = (self.c3.in_ns(bound) for _ in range(3))
        ports = {n: s.getsockname()[1] for n, s in (("zed", zed), ("ghost", ghost), ("sink", sink))}
        counters = Counters(self.c3, "lwhellos", {"input priority 0": [
            "ip saddr %s udp dport %d counter name %s" % (self.c1.ip, p, n) for n, p in ports.items()]})
        lan = "%d,%s," % (ports["sink"], self.c3.ip)
        try:
            for n, s, vip in (("zed", zed, "10.1.0.77"), ("ghost", ghost, BOB)):
                body = W.build_body("Hello", [n, vip, "0", "1", "0", "3.4.0", lan, "198.18.0.11:1800"])
                s.sendto(W.frame(random.randrange(1, 10 ** 8), "R", body), self.alice_at)
            for n in ("zed", "ghost"):
                self.p1.wait_output('RX Hello from: "%s(InterIP:' % n, timeout=10)
            time.sleep(HELLO_WAIT_S)
            got = counters.read()
        finally:
            for s in (zed, ghost, sink):
                s.close()
        print("hellos: datagrams of alice's in %.0f s at zed's source %d, at ghost's %d, at the LAN "
              "list's sink %d" % (HELLO_WAIT_S, got["zed"], got["ghost"], got["sink"]))
        sys.stdout.flush()
        self.assertLessEqual(got["zed"], 1, got)
        self.assertLessEqual(got["ghost"], 1, got)
        self.assertEqual(0, got["sink"], got)
        self.check_pings("hellos", ping_figures(self.c1, BOB), ping_figures(self.c1, BOB))

    def phase_path_tests(self):
        forger = Forger(self.c3)
        data = b"d" * 40 + b";"
        t0 = time.time()

        def one(i):
            body = W.build_body("PathTest", ["g1", "alice", "pt%07d" % i, "1", "11"], raw_tail=data)
            forger.sock.sendto(W.frame(0, "U", body), self.alice_at)
        try:
            sent, during, after = self.pinging_during(
                lambda: forger.paced(PATH_TEST_S, PATH_TEST_RATE, one), PATH_TEST_S)
        finally:
            forger.close()
        time.sleep(1.0)     # the last requests reach the stand-in's record
        asked = requests_for(self.svc, self.c1, t0, "pt")
        most = most_within(asked, 1.0 - DELIVERY_JITTER_S)
        print("path tests: %d sent; alice asked her server %d times, at most %d within %.1f s, %d within 1 s; "
              "pings during %s, after %s" % (sent, len(asked), most, 1.0 - DELIVERY_JITTER_S,
                                             most_within(asked, 1.0), rounded(during), rounded(after)))
        sys.stdout.flush()
        self.assertGreater(self.p1.output().count("ProcessPathTest from: pt"), 0, self.tails())
        self.assertLessEqual(most, MOST_PER_SECOND + TIMING_SLACK)
        if asked:
            self.assertLessEqual(len(asked), MOST_PER_SECOND * (int(max(asked) - t0) + 1))
        self.check_pings("path tests", during, after)

    def phase_keys(self, victim, in_name_of, src, dst):
        """Forged key messages and garbage "E" packets in in_name_of's name, from src to dst."""
        for c in self.keys.values():
            c.reset()
        seen = "CryptDbg This is in RxCryptParaMsg from: %s" % in_name_of
        out = self.p1 if victim == "alice" else self.p2
        seen0 = out.output().count(seen)
        vip = BOB if in_name_of == "bob" else ALICE

        def one(i):
            if i % 2 == 0:
                body = W.build_body("CryptPara", ["g1", in_name_of, victim, vip, "128", random_hex(), "05",
                                                  random_hex(), random_hex()])
                self.raw.send(src, dst, W.frame(random.randrange(1, 10 ** 8), "U", body))
            else:
                self.raw.send(src, dst, W.data_packet(in_name_of, os.urandom(64), mark="E"))
        forger = Forger(self.c3)     # paces the stream; its own socket sends nothing here
        try:
            sent, during, after = self.pinging_during(lambda: forger.paced(KEY_S, KEY_RATE, one), KEY_S)
        finally:
            forger.close()
        said = {name: c.read()["keys"] for name, c in self.keys.items()}
        arrived = out.output().count(seen) - seen0
        print("keys to %s in %s's name: %d sent, %d key messages seen by %s; key messages sent by alice %d, "
              "by bob %d; pings during %s, after %s" % (victim, in_name_of, sent, arrived, victim, said["alice"],
                                                         said["bob"], rounded(during), rounded(after)))
        sys.stdout.flush()
        self.assertGreater(arrived, 0, self.tails())
        for name, n in said.items():
            self.assertLessEqual(n, KEY_MESSAGES_AT_MOST, "%s sent %d key messages%s" % (name, n, self.tails()))
        self.check_pings("keys to " + victim, during, after)

    def test_what_others_send_makes_alice_send_a_bounded_amount(self):
        only = os.environ.get("LAN_BOUNDED_ONLY", "hellos,paths,keys").split(",")
        with Lab() as lab:
            self.svc = pair.service(lab)
            self.c1, self.p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ENCRYPT)
            self.c2, self.p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=ENCRYPT)
            self.c3 = lab.add_client("c3")
            self.assertTrue(pair.wait_vip(self.c1, ALICE), self.tails())
            self.assertTrue(pair.wait_vip(self.c2, BOB), self.tails())
            r = pair.ping_until(self.c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + self.tails())
            self.assertTrue(netlab.wait_for(lambda: SUCCEED in self.p1.output() + self.p2.output(), 10),
                            self.tails())
            self.alice_at, self.bob_at = self.registered_at(self.c1), self.registered_at(self.c2)
            if "hellos" in only:
                self.phase_hellos()
            if "paths" in only:
                self.phase_path_tests()
            if "keys" in only:
                self.keys = {name: Counters(host, "lwkeys", {"output priority 0": [KEY_MESSAGE + " counter name keys"]})
                             for name, host in (("alice", self.c1), ("bob", self.c2))}
                self.raw = SourceForger(self.c3)
                try:
                    self.phase_keys("alice", "bob", self.bob_at, self.alice_at)
                    self.phase_keys("bob", "alice", self.alice_at, self.bob_at)
                finally:
                    self.raw.close()


if __name__ == "__main__":
    netlab.main()
