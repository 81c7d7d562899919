"""Enciphered frames end to end: two console clients with "enable_encrypt" 1 agree a key
by "CryptPara" and ping each other's virtual addresses. Each client's route to the other
is a blackhole, so the hellos never arrive and every step of the exchange and every frame
goes through the stand-in, whose record shows the frames enciphered.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5  --x blackhole x--  P-c2 bob 10.1.0.6

Paired: no ping gets through before bob is logged in; after, every frame relayed once the
key is agreed is enciphered ("E"), both ways.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = "enable_encrypt=1\n"


class KeyNegotiationTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_enciphered_ping_through_the_server(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ENCRYPT)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertNotEqual(0, pair.ping(c1, BOB, count=1, deadline_s=3).returncode)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=ENCRYPT)
            c1.run(["ip", "route", "add", "blackhole", c2.ip + "/32"])
            c2.run(["ip", "route", "add", "blackhole", c1.ip + "/32"])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])

            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:] + p2.output()[-3000:])
            # The exchange went through the server, and one side saw it end.
            self.assertTrue(svc.messages("CryptPara"))
            self.assertTrue("crypt paras negotioation succeed" in p1.output() + p2.output(),
                            p1.output()[-3000:])

            # From here on every relayed frame is enciphered, both ways.
            before = len(svc.records(ev="tx", kind="D"))
            r = pair.ping(c1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            r = pair.ping(c2, ALICE, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            after = svc.records(ev="tx", kind="D")[before:]
            self.assertEqual({"alice", "bob"}, {d.get("sender") for d in after})
            self.assertEqual({"E"}, {d.get("mark") for d in after}, after[:3])
            # The length field is the frame's; the enciphered payload is longer.
            for d in after:
                self.assertGreater(len(d["payload"]) // 2, int(d["plen"]))
            # Nothing ever went straight from one client to the other.
            self.assertNotIn("RX Hello from", p1.output() + p2.output())

    def test_crypt_para_goes_directly_between_two_reachable_clients(self):
        # Without the blackhole the hellos arrive, and the steps of the exchange that come
        # after a peer's hello go straight to him: the clients handle more "CryptPara"
        # messages than the stand-in relayed. Whether a hello comes before the last step
        # depends on how fast each side computes its key pair: on a busy machine every step
        # may be over before it, so a fresh pair is set up again, a bounded number of times,
        # until one exchange overlaps a hello.
        figures = []
        for _ in range(5):
            handled, relayed = self.one_exchange()
            figures.append((handled, relayed))
            if handled > relayed:
                break
        print("CryptPara handled by the clients, relayed by the stand-in, per set-up: %s" % figures)
        self.assertGreater(figures[-1][0], figures[-1][1], figures)

    def one_exchange(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ENCRYPT)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=ENCRYPT)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout)
            p1.wait_output("RX Hello from", timeout=10)
            deadline = time.monotonic() + 20
            while ("crypt paras negotioation succeed" not in p1.output() + p2.output()
                   and time.monotonic() < deadline):
                time.sleep(0.2)
            self.assertIn("crypt paras negotioation succeed", p1.output() + p2.output())
            handled = sum(p.output().count("CryptDbg This is in RxCryptParaMsg from:") for p in (p1, p2))
            relayed = len([t for t in svc.records(ev="tx", msg="CryptPara") if t.get("note") != "resend"])
            r = pair.ping(c1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            return handled, relayed

if __name__ == "__main__":
    netlab.main()
