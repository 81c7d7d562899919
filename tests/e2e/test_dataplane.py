"""Frames between two TAP devices, end to end: two console clients of group g1 log in at
the stand-in and ping each other's virtual addresses, relayed by the server or directly
after hellos; an address that no member holds is answered with "IntroduceNak"; two
clients on one LAN segment with private addresses find each other by their LAN
addresses.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15                 P-r-lan1 (router, no NAT)
    P-c1 alice 10.1.0.5     P-c2 bob 10.1.0.6            |  lan1 192.168.77.0/24
                                               P-c3 alice 10.1.0.5   P-c4 bob 10.1.0.6

Each check is paired: no ping gets through before both are logged in, every one after.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]


class DataPlaneTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def online_pair(self, lab, ff_alice, ff_bob, lan=None, names=("c1", "c2")):
        c1, p1 = pair.start_client(lab, self.pelto, names[0], "alice", ff_alice, lan=lan)
        # Before bob exists no ping to his address can be answered.
        self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
        self.assertNotEqual(0, pair.ping(c1, BOB, count=1, deadline_s=3).returncode)
        c2, p2 = pair.start_client(lab, self.pelto, names[1], "bob", ff_bob, lan=lan)
        self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
        return c1, p1, c2, p2

    def relayed_ping(self, ff_alice, ff_bob):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1, c2, p2 = self.online_pair(lab, ff_alice, ff_bob)
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-2000:] + p2.output()[-2000:])
            # Both ways went through the server's relay.
            senders = {f[1] for f in svc.messages("DataMsg")}
            self.assertEqual({"alice", "bob"}, senders)
            r = pair.ping_until(c2, ALICE)
            self.assertEqual(0, r.returncode, r.stdout)
            # The forcing end never probes its peer.
            forced = [p for p, ff in ((p1, ff_alice), (p2, ff_bob)) if ff == 1]
            for p in forced:
                self.assertNotIn("Now send hello message to", p.output())

    def test_relayed_with_force_forward_on_both_ends(self):
        self.relayed_ping(1, 1)

    def test_relayed_with_force_forward_on_one_end(self):
        self.relayed_ping(1, 0)

    def test_direct_after_hellos(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1, c2, p2 = self.online_pair(lab, 0, 0)
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-2000:])
            svc.wait_record(ev="rx", msg="IntroduceReqByIP", timeout=10)
            p1.wait_output("RX Hello from", timeout=10)
            p2.wait_output("RX Hello from", timeout=10)
            # Once the hellos made each reachable, frames go straight to the peer.
            before = len(svc.messages("DataMsg"))
            r = pair.ping(c1, BOB, count=5)
            self.assertEqual(0, r.returncode, r.stdout)
            r = pair.ping(c2, ALICE, count=5)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertEqual(before, len(svc.messages("DataMsg")))
            self.assertIn("send data to it directly", p1.output())
            self.assertIn("send data to it directly", p2.output())

            # Forged from an address that is neither the server nor bob: an introduction
            # that would move bob elsewhere, and his "UserQuit". Both are ignored.
            forger = (netlab.FORGER_IP, netlab.SERVER_PORT)
            acks = p1.output().count("RxIntroduceAck from: bob:")
            # The real introduction came from the server (as an answer or as a request).
            self.assertTrue(acks > 0 or "RX ContactReq from bob" in p1.output())
            svc.send("IntroduceAck", ["bob", BOB, netlab.FORGER_IP, "4000", "", "1",
                                      "198.18.0.11:1800", "nocrypt", "3.4.0", ""],
                     to={"user": "alice"}, from_=forger)
            svc.send("UserQuit", ["bob"], to={"user": "alice"}, from_=forger)
            svc.wait_record(ev="tx", msg="UserQuit", timeout=10)
            r = pair.ping(c1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertNotIn("KickOut [g1 : bob]", p1.output())
            self.assertEqual(acks, p1.output().count("RxIntroduceAck from: bob:"))
            self.assertEqual(before, len(svc.messages("DataMsg")))

    def test_direct_only_at_feature_level_1(self):
        # A server of level 1 relays nothing that is not forced: frames wait for the hellos.
        with Lab() as lab:
            svc = pair.service(lab, feature_level="1")
            c1, p1, c2, p2 = self.online_pair(lab, 0, 0)
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-2000:])
            self.assertEqual([], svc.messages("DataMsg"))
            self.assertIn("send data to it directly", p1.output())

    def test_unknown_member_is_answered_with_introduce_nak(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertEqual([], svc.messages("IntroduceReqByIP"))
            self.assertNotEqual(0, pair.ping(c1, "10.1.0.99", count=2, deadline_s=4).returncode)
            req = svc.wait_record(ev="rx", msg="IntroduceReqByIP", timeout=10)
            self.assertEqual(["g1", "alice", "10.1.0.99"], req["fields"][:3])
            nak = svc.wait_record(ev="tx", msg="IntroduceNak", timeout=10)
            self.assertEqual("10.1.0.99", nak["fields"][0])
            p1.wait_output("RXIntroduceNak iu=10.1.0.99 reson=no such user", timeout=10)
            # The proxy ARP answered locally: the host saw a neighbour, not a failure.
            neigh = c1.run(["ip", "neigh", "show", "10.1.0.99"], check=False).stdout
            self.assertRegex(neigh, re.compile(r"00:00:0a:01:00:63", re.I))

    def test_shared_lan_segment_with_private_addresses(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c3, p3, c4, p4 = self.online_pair(lab, 0, 0, lan="lan1", names=("c3", "c4"))
            r = pair.ping_until(c3, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p3.output()[-2000:])
            # Each probed the other's private LAN address (from its LocalNICIPList) and
            # heard from it there.
            self.assertIn("Now send hello message to 192.168.77.2/", p3.output())
            self.assertIn("Now send hello message to 192.168.77.1/", p4.output())
            p3.wait_output('RX Hello from: "bob(InterIP:10.1.0.6,ExtAddr:192.168.77.2/', timeout=10)
            p4.wait_output('RX Hello from: "alice(InterIP:10.1.0.5,ExtAddr:192.168.77.1/', timeout=10)
            before = len(svc.messages("DataMsg"))
            r = pair.ping(c3, BOB, count=5)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertEqual(before, len(svc.messages("DataMsg")))
            self.assertIn("send data to it directly", p3.output())


if __name__ == "__main__":
    netlab.main()
