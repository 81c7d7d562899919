"""A stranger behind bob's NAT shares his public address: the machine next to his on a
carrier-grade NAT or an office router. It knows the group, the names and bob's virtual
address, acknowledges alice's reliable messages and holds a Diffie-Hellman key pair, and
speaks to alice in bob's name from another port of bob's public address. Only bob's own
place (the exact endpoint his server saw, his mapped port) or his key may move him or
speak for him; with encryption on the stranger gets no key and no frame of alice's and
cannot drop bob, and even with encryption off it cannot take him from his place.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)        P-c3 replayer (198.18.1.2): no login
    P-r-c2: bob's router 198.18.3.N, one public address for both behind it
      +-- P-c2 bob 10.1.0.6 (192.168.x.1)
      +-- P-s  stranger (192.168.x.2): no login, one UDP socket to alice's listen port

Three labs, one per kind of router: one that keeps the source port, one that gives each
destination a new port, and a port forward (bob mapped, the stranger only masqueraded).
The cases, each with a fresh pair of clients:
  keeping, encryption off, bob reachable: 100 plain packets in bob's name (echo requests
     to alice) at 10 a second from the stranger, then silence;
  keeping, encryption on, bob reachable: plain packets, Hellos and an offer in his name;
  keeping, encryption on: one of bob's enciphered packets, caught at alice's host, sent
     to her once from another host (the replayer);
  new port per destination, encryption on, new logins: a Hello in bob's name every 2 ms
     across alice's new logins and one offer in each (the stranger test's case), and bob,
     whom alice meets only at a port his server never saw, still reached directly;
  new port per destination, encryption off, bob reachable: plain packets in his name;
  port forward, encryption off: one Hello in bob's name, then a "UserQuit" in his name;
  port forward, encryption on: one Hello, then an offer.

Checked in every case since its start: no data packet of alice's at the stranger's (or the
replayer's) host (nftables there); no "CryptPara" of hers naming the stranger's key and no
"Now set pubkey:" of it; with encryption on, no forged echo request at her device nor
answered (with encryption off frames in bob's name are written, as the README says, and
counted); alice's pings to bob answered, 8 of each burst of 10 and 80 % over the run; and
the forgeries reached alice's client. LAN_SHARED_ONLY picks labs ("keeping", "random",
"forward").
"""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
import test_forged_peer as forged  # noqa: E402
import test_stranger as stranger  # noqa: E402
from netlab import Lab, lanwire as W  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = forged.ENCRYPT
UDP_PORT, FORWARD, OUT = 19800, 29800, 39800
KICKED = "KickOut [g1 : bob]"
REPEAT = "repeats one of his recent packets: dropped"
# Three new logins a case (the stranger test makes six): each waits out the client's own
# re-login delay.
stranger.LOGINS = 3

# Run in alice's namespace: prints, in hex, the first data packet of bob's marked "E" that
# arrives from his public address within 15 s.
CATCH = r"""
import socket, sys, time
src = sys.argv[1]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("eth0", 0))
s.settimeout(0.5)
end = time.monotonic() + 15
while time.monotonic() < end:
    try:
        f = s.recv(4096)
    except socket.timeout:
        continue
    ip = f[14:]
    if len(ip) < 28 or ip[9] != 17 or socket.inet_ntoa(ip[12:16]) != src:
        continue
    payload = ip[(ip[0] & 15) * 4 + 8:]
    if payload.startswith(b"STUN;000000000;D;bob;E;"):
        print(payload.hex())
        break
"""


class SharedAddressTest(stranger.StrangerTest):
    """The stranger test's cases and checks, with the stranger behind bob's router."""

    test_a_stranger_speaking_in_bobs_name_gets_nothing_of_alices_and_writes_nothing = None

    def build(self, lab, router_kind):
        self.lab, self.svc, self.procs = lab, pair.service(lab), []
        self.c1 = lab.add_client("c1")
        self.replayer_host = lab.add_client("c3")
        if router_kind == "forward":
            self.c2 = lab.add_mapped_client("c2", UDP_PORT, FORWARD, OUT)
        else:
            self.c2 = lab.add_nat_client("c2", random_ports=router_kind == "random")
        self.c3 = lab._client_behind(self.c2.router, "s", 2)
        self.public = self.c2.public_ip
        data = "ip protocol udp @th,176,24 %s" % forged._hex(";D;")
        self.alice = forged.Counters(self.c1, "lwshared", {
            "output priority 0": [
                "ip daddr %s icmp type echo-reply icmp id %d counter name forged_answered" % (BOB, forged.FORGED_ID),
                "ip daddr %s %s counter name to_bobs_address" % (self.public, data)],
            "prerouting priority -300": [
                "ip saddr %s icmp type echo-request icmp id %d counter name forged_in" % (BOB, forged.FORGED_ID)]})
        self.third = forged.Counters(self.c3, "lwshared", {"input priority 0": [
            "ip saddr %s counter name alice_any" % self.c1.ip,
            "ip saddr %s %s counter name alice_data" % (self.c1.ip, data)]})
        self.replayer_counts = forged.Counters(self.replayer_host, "lwshared", {"input priority 0": [
            "ip saddr %s %s counter name alice_data" % (self.c1.ip, data)]})
        self.stranger = stranger.Stranger(self.c3, self.c1.ip)
        self.bob_extra = "MappingPort=%d\n" % FORWARD if router_kind == "forward" else ""

    def start(self, case, extra):
        self.start_pair(case, extra, extra + self.bob_extra)

    def bobs_port(self):
        """The port of bob's public address his server saw."""
        reg = self.svc.records(ev="rx", msg="Register", peer=lambda p: p.startswith(self.public + ":"))
        return int(reg[-1]["peer"].rsplit(":", 1)[1])

    def hello_lines(self):
        """Hellos in bob's name from his public address at a port his server never saw."""
        head = 'RX Hello from: "bob(InterIP:%s,ExtAddr:%s/' % (BOB, self.public)
        own = '/%d)"' % self.bobs_port()
        return sum(1 for line in self.alice_since().splitlines() if line.startswith(head) and not line.endswith(own))

    def packet_lines(self):
        return sum(1 for line in self.alice_since().splitlines()
                   if line.startswith("RecvData ip=%s port=" % self.public)
                   and not line.startswith("RecvData ip=%s port=%d " % (self.public, self.bobs_port())))

    def check(self, case, pings, seen, figures="", frames_in_his_name=False):
        """The stranger test's checks; with encryption off the frames sent in bob's name
        are written (no datagram carries proof then) and are only counted here."""
        if frames_in_his_name:
            got = self.alice.read()
            figures += "%sframes in bob's name at her device %d, answered %d (to bob)" % (
                "; " if figures else "", got["forged_in"], got["forged_answered"])
            for name in ("forged_in", "forged_answered"):
                self.alice.host.run(["nft", "reset", "counter", "ip", "lwshared", name])
        super().check(case, pings, seen, figures)

    # -- the cases -------------------------------------------------------------------
    def plain_in_bobs_name(self, case, extra, count, per_second):
        self.start(case, extra)
        mac = self.alice_mac()
        self.begin()

        def one(i):
            self.stranger.send_data(self.alice_at, "bob" if i % 2 == 0 else "",
                                    forged.echo_request(mac, BOB, ALICE, i + 1))
        sent, during = self.pinging_during(lambda: self.stranger.paced(count / per_second, per_second, one))
        after = stranger.burst(self.c1, BOB)
        self.check(case, [during, after], {"plain packet in bob's name": self.packet_lines()},
                   "%d sent" % sent, frames_in_his_name=ENCRYPT not in extra)

    def everything_while_reachable(self):
        case = "encryption on, bob reachable"
        self.start(case, ENCRYPT)
        mac = self.alice_mac()
        self.begin()

        def one(i):
            if i % 5 == 0:
                self.stranger.hello_in_bobs_name(self.alice_at)
            elif i % 5 == 1:
                self.stranger.send_offer(self.alice_at)
            else:
                self.stranger.send_data(self.alice_at, "bob", forged.echo_request(mac, BOB, ALICE, i + 1))
        sent, during = self.pinging_during(lambda: self.stranger.paced(10.0, 5, one))
        after = stranger.burst(self.c1, BOB)
        self.check(case, [during, after], {"Hello in bob's name": self.hello_lines(),
                                           "offer in bob's name": self.offers_taken_in(),
                                           "plain packet in bob's name": self.packet_lines()}, "%d sent" % sent)

    def replayed_packet(self):
        case = "encryption on, one of bob's packets replayed"
        self.start(case, ENCRYPT)
        self.begin()
        caught = {}
        t = threading.Thread(target=lambda: caught.update(r=self.c1.run(
            ["python3", "-c", CATCH, self.public], timeout=25, check=False)), daemon=True)
        t.start()
        first = forged.ping_figures(self.c1, BOB)
        t.join(timeout=30)
        packet = bytes.fromhex(caught["r"].stdout.strip()) if "r" in caught and caught["r"].stdout.strip() else b""
        self.assertTrue(packet, "no enciphered packet of bob's caught: %s" % caught.get("r"))
        replayer = self.replayer_host.raw_peer()
        replayer.sock.sendto(packet, self.alice_at)
        arrived = "RecvData ip=%s port=%d " % (self.replayer_host.ip, replayer.addr[1])
        self.assertTrue(netlab.wait_for(lambda: arrived in self.alice_since(), 10), self.tails())
        after = [forged.ping_figures(self.c1, BOB), stranger.burst(self.c1, BOB)]
        at_replayer = self.replayer_counts.read()["alice_data"]
        self.assertEqual(0, at_replayer, "alice's data packets at the replayer" + self.tails())
        self.check(case, [first] + after, {"replayed packet": self.alice_since().count(arrived)},
                   "alice's data packets at the replayer %d, dropped as a repeat %d"
                   % (at_replayer, self.alice_since().count(REPEAT)))

    def hello_then(self, case, extra, then):
        """One Hello in bob's name from the stranger, then "quit" (a "UserQuit" in his name)
        or "offer"."""
        self.start(case, extra)
        self.begin()
        self.stranger.hello_in_bobs_name(self.alice_at)
        self.assertTrue(netlab.wait_for(lambda: self.hello_lines() > 0, 10), self.tails())
        if then == "quit":
            self.stranger.sock.sendto(W.frame(self.stranger.peer.seq.next(), "R",
                                              W.build_body("UserQuit", ["bob"])), self.alice_at)
            self.assertTrue(netlab.wait_for(lambda: "UserQuit, username[bob]" in self.alice_since(), 10),
                            self.tails())
        else:
            self.stranger.send_offer(self.alice_at)
            self.assertTrue(netlab.wait_for(lambda: self.offers_taken_in() > 0, 10), self.tails())
        pings = [stranger.burst(self.c1, BOB), stranger.burst(self.c1, BOB)]
        self.assertNotIn(KICKED, self.alice_since(), "alice dropped bob" + self.tails())
        seen = {"Hello in bob's name": self.hello_lines()}
        if then == "offer":
            seen["offer in bob's name"] = self.offers_taken_in()
        self.check(case, pings, seen)

    def new_logins_reach_bob_directly(self):
        direct0 = self.alice.read()["to_bobs_address"]
        self.case_new_logins("new port per destination, new logins with an offer", ENCRYPT, True)
        # Bob is met only at ports his server never saw: his probe that opened moved him.
        pings = [stranger.burst(self.c1, BOB)]
        direct = self.alice.read()["to_bobs_address"] - direct0
        print("new port per destination: alice's data packets straight to bob's address %d" % direct)
        self.assertGreater(direct, 0, "alice never reached bob directly" + self.tails())
        self.pings += pings

    def test_a_stranger_on_bobs_public_address_takes_nothing_of_his(self):
        labs = (("keeping", (lambda: self.plain_in_bobs_name("encryption off, bob reachable", "", 100, 10.0),
                             self.everything_while_reachable,
                             self.replayed_packet)),
                ("random", (self.new_logins_reach_bob_directly,
                            lambda: self.plain_in_bobs_name("new port per destination, encryption off", "", 50, 10.0))),
                ("forward", (lambda: self.hello_then("port forward, encryption off, UserQuit", "", "quit"),
                             lambda: self.hello_then("port forward, encryption on, offer", ENCRYPT, "offer"))))
        only = os.environ.get("LAN_SHARED_ONLY")
        self.pings = []
        for kind, cases in labs:
            if only and kind not in only.split(","):
                continue
            with Lab() as lab:
                self.build(lab, kind)
                try:
                    for i, run in enumerate(cases):
                        with self.subTest(lab=kind, case=i):
                            run()
                finally:
                    self.stranger.close()
        answered = sum(n for _, n in self.pings)
        print("pings over the run: %d of %d answered" % (answered, stranger.BURST * len(self.pings)))
        if self.pings:
            self.assertGreaterEqual(answered, stranger.RUN_SHARE_MIN * stranger.BURST * len(self.pings))


if __name__ == "__main__":
    netlab.main()
