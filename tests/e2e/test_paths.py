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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
RESULT = re.compile(r"RTT test result for Usr\((\w+)\) pathid\(0\): (\d+) pathid\(1\): (\d+) "
                    r"pathid\(2\): (\d+)\n")

# The client's path-test timing: a 1 s tick; the first probe 15 s after the peer's path
# record is made (each introduction makes it anew); then a probe at a tick at least 1 s after
# the tick of the one before, which is the tick after next whenever this tick runs earlier
# after its due time than that one did (on a busy machine, about every other one); the
# evaluation at a tick 3 s after the 30th probe. So each step is due within its delay plus a
# tick, whatever the machine's load does to the pace of the whole cycle (30 to 60 s and
# more); the slack is what a busy machine adds to one step: a late loop, the output flush.
TICK_S, FIRST_PROBE_S, PROBES, EVALUATION_S = 1, 15, 30, 3
STEP_SLACK_S = 10
# A new introduction restarts the cycle; the client asks again at most a few times.
MAX_CYCLE_STARTS = 5


def wait_path_result(proc, peer):
    """The first path-test result line of proc for peer, as a match of RESULT. Follows the
    client's cycle step by step: each step (the first probe after the record was made, each
    next probe, the evaluation) must come within its own delay plus a tick and the slack; a
    new path record starts the wait over."""
    made = "Create new stunnode for :%s\n" % peer
    probe = re.compile(r"RTT test for %s, sending PathTest msg, PathTestCounter: (\d+)\n" % re.escape(peer))
    seen, deadline = None, None
    while True:
        out = proc.output()
        for m in RESULT.finditer(out):
            if m.group(1) == peer:
                return m
        starts = out.count(made)
        cycle = out[out.rfind(made):] if starts else out
        counters = [int(c) for c in probe.findall(cycle)]
        step = (starts, len(counters))
        if step != seen:
            seen = step
            if not counters:
                delay = FIRST_PROBE_S
            elif counters[-1] < PROBES - 1:
                delay = 2 * TICK_S
            else:
                delay = EVALUATION_S
            deadline = time.monotonic() + delay + TICK_S + STEP_SLACK_S
        stuck = None
        if starts > MAX_CYCLE_STARTS:
            stuck = "%d path records made for %s" % (starts, peer)
        elif not proc.alive():
            stuck = "%s ended" % proc.name
        elif time.monotonic() > deadline:
            stuck = ("no next step of the path test of %s after %d probes (%s)"
                     % (peer, len(counters), counters[-3:]))
        if stuck:
            raise TimeoutError("%s in %s's output:\n%s" % (stuck, proc.name, out[-4000:]))
        time.sleep(0.2)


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
                m = wait_path_result(proc, peer)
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
