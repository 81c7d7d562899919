"""Path choice, end to end: two console clients with "ForceForward" 0, introduced to each
other by a first ping, probe their paths (direct and through the stand-in) with "PathTest",
average the answers and choose the faster path; with the server's feature level 3 the
frames then follow that choice.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5     P-c2 bob 10.1.0.6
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
RESULT = re.compile(r"RTT test result for Usr\((\w+)\) pathid\(0\): (\d+) pathid\(1\): (\d+) "
                    r"pathid\(2\): (\d+)\n")


class PathChoiceTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_two_clients_choose_the_faster_path_and_frames_follow_it(self):
        with Lab() as lab:
            svc = pair.service(lab, feature_level="3")
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-2000:])

            # 15 s after the introduction, 30 probes a second apart, then 3 s: one cycle.
            results = {}
            for proc, peer in ((p1, "bob"), (p2, "alice")):
                out = proc.wait_output(RESULT, timeout=120)
                m = RESULT.search(out)
                self.assertEqual(peer, m.group(1))
                results[peer] = [int(m.group(i)) for i in (2, 3, 4)]
            for peer, (direct, own, other) in results.items():
                # Both paths answered (at most one probe per path may be lost); both
                # members are at rs1, so neither has the peer's-server path.
                self.assertLess(direct, 65535, peer)
                self.assertLess(own, 65535, peer)
                self.assertEqual(4294967295, other, peer)

            # The probes as the server relayed them: own-server path only, msgIDs 1, 4, ...
            probes = [f for f in svc.messages("PathTest") if f[2] == "alice"]
            self.assertTrue(probes, "no PathTest from alice reached the server")
            for f in probes:
                self.assertEqual(["g1", "bob", "alice"], f[:3])
                self.assertEqual("1", f[4])
                self.assertEqual(1, int(f[3]) % 3)
                self.assertEqual("a" * 100, f[6])
            answers = [f for f in svc.messages("PathTestAck") if f[2] == "bob"]
            self.assertTrue(answers, "no PathTestAck from bob reached the server")
            self.assertEqual(["g1", "alice", "bob"], answers[0][:3])

            # Frames follow alice's choice: the lower average wins, a tie the direct path.
            direct, own, _ = results["bob"]
            chosen_direct = direct <= own
            before = len([f for f in svc.messages("DataMsg") if f[1] == "alice"])
            mark = len(p1.output())
            r = pair.ping(c1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            after = len([f for f in svc.messages("DataMsg") if f[1] == "alice"])
            tail = p1.output()[mark:]
            if chosen_direct:
                self.assertIn("Send packet to peer directly\n", tail)
                self.assertEqual(before, after)
            else:
                self.assertIn("Send packet to my server\n", tail)
                self.assertGreater(after, before)


if __name__ == "__main__":
    netlab.main()
