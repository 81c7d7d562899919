"""Members at two registration servers of one membership: alice at rs1, bob at rs2, both
encrypting. The introduction and the key agreement cross both servers, the path tests
probe all three paths (direct, own server, peer's server) and choose one; when the direct
underlay is blocked after the choice, the peers fall to a server path and the pings go on.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800, rs2 198.18.0.12:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (at rs1)  --direct, later blackholed--  P-c2 bob 10.1.0.6 (at rs2)
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab, group  # noqa: E402
from test_paths import wait_path_result  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
# Hellos to reachable peers every tick, so that a blocked direct path is found soon.
EXTRA = "enable_encrypt=1\nheartBeatToPeersTxInterval=1000\n"


class TwoServersTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_members_at_two_servers_agree_a_key_choose_a_path_and_survive_a_blocked_underlay(self):
        with Lab() as lab:
            users = {"alice": {"password": "pw", "ip": ALICE, "servers": ["rs1"]},
                     "bob": {"password": "pw", "ip": BOB, "servers": ["rs2"]}}
            svc = lab.start_service(groups={"g1": group("10.1.0.0/24", users, servers=["rs1", "rs2"],
                                                         auth={"feature_level": "3", "isp": "1"})},
                                    servers=["rs1", "rs2"])
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=EXTRA)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=EXTRA)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:])

            # The introduction went through alice's server, the answer came from bob's.
            self.assertTrue(svc.records(ev="rx", msg="IntroduceReqByIP", srv="rs1"))
            self.assertTrue(svc.records(ev="rx", msg="ContactAck", srv="rs2"))
            # The key was agreed, with CryptPara relayed by both servers.
            deadline = time.monotonic() + 20
            while ("crypt paras negotioation succeed" not in p1.output() + p2.output()
                   and time.monotonic() < deadline):
                time.sleep(0.2)
            self.assertIn("crypt paras negotioation succeed", p1.output() + p2.output())
            self.assertTrue({r["srv"] for r in svc.records(ev="rx", msg="CryptPara")} >= {"rs1", "rs2"},
                            [(r["srv"], r["fields"][:3]) for r in svc.records(ev="rx", msg="CryptPara")])

            # All three paths probed and answered; a path chosen.
            results = {}
            for proc, peer in ((p1, "bob"), (p2, "alice")):
                m = wait_path_result(proc, peer)
                results[peer] = [int(m.group(i)) for i in (2, 3, 4)]
            for peer, rtts in results.items():
                for path, rtt in enumerate(rtts):
                    self.assertLess(rtt, 65535, (peer, path, rtts))
            self.assertTrue(svc.records(ev="rx", msg="PathTest", srv="rs2",
                                        fields=lambda f: f is not None and f[2] == "alice" and f[4] == "2"))
            r = pair.ping(c1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)

            # The direct underlay goes away after the choice: the peers fall to a server
            # path, enciphered frames and all, and the pings work again.
            c1.run(["ip", "route", "add", "blackhole", c2.ip + "/32"])
            c2.run(["ip", "route", "add", "blackhole", c1.ip + "/32"])
            relayed = len(svc.records(ev="rx", msg="DataMsg"))
            r = pair.ping_until(c1, BOB, attempts=12)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:])
            r = pair.ping(c2, ALICE, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertGreater(len(svc.records(ev="rx", msg="DataMsg")), relayed)


if __name__ == "__main__":
    netlab.main()
