"""Two encrypting members, and a new login of one of them soon after they first met: alice
pings bob once, the stand-in sends her "ServerQuit" a moment later, she logs in again and
pings bob every 50 ms. Bob still holds the key of her old login, so her frames are heard
only once the pair has met again; that must take a moment, not seconds.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)  <-- direct -->  P-c2 bob 10.1.0.6 (198.18.1.2)

One round per pause between alice's first answered ping and the "ServerQuit" (PAUSES),
each with fresh clients in the one lab. In each, of PINGS pings sent every 50 ms from her
new login on, at least 95 % are answered. LAN_RELOGIN_ONLY=3 runs only the rounds of the
pauses listed (by hand, to look at one).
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
ENCRYPT = "enable_encrypt=1\n"
PAUSES = (1, 3)
PINGS = 200
MIN_SHARE = 0.95
FIRST_REPLY_S = 10


class PingsAfterNewLoginTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def round(self, pause, procs):
        for p in procs:
            p.stop()
        procs[:] = [h.spawn([self.pelto, pair.settings(self.lab, u, 0, ENCRYPT)], name="%s-%ds" % (u, pause))
                    for h, u in zip(self.hosts, ("alice", "bob"))]
        c1, c2 = self.hosts
        p1, p2 = procs

        def tails():
            return "\nalice:\n%s\nbob:\n%s" % (p1.output()[-4000:], p2.output()[-2500:])
        self.assertTrue(pair.wait_vip(c1, ALICE), tails())
        self.assertTrue(pair.wait_vip(c2, BOB), tails())

        # Alice pings bob once: the first answer is their first meeting.
        r = c1.run(["ping", "-n", "-c", "1", "-i", "0.5", "-w", str(FIRST_REPLY_S), BOB],
                   timeout=FIRST_REPLY_S + 5, check=False)
        answered = time.monotonic()
        self.assertEqual(0, r.returncode, r.stdout + tails())

        logins = dict(ev="tx", msg="AuthResult", peer=lambda p: p.startswith(c1.ip + ":"))
        before = len(self.svc.records(**logins))
        time.sleep(max(0.0, pause - (time.monotonic() - answered)))
        self.svc.server_quit("alice")
        login = self.svc.wait_record(timeout=30, count=before + 1, **logins)
        self.assertEqual("Success", login["fields"][0], login)
        out0 = (len(p1.output()), len(p2.output()))

        r = c1.run(["ping", "-n", "-q", "-c", str(PINGS), "-i", "0.05", "-W", "1", BOB],
                   timeout=PINGS * 0.05 + 30, check=False)
        m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        sent, got = int(m.group(1)), int(m.group(2))
        new1, new2 = p1.output()[out0[0]:], p2.output()[out0[1]:]
        print("pause %d s: %d of %d pings answered after her new login; bob dropped %d plain packets "
              "in her name; packets that failed to open (alice, bob) %d, %d"
              % (pause, got, sent, new2.count("Plain packet in the name of alice"),
                 new1.count("Decrypt failed"), new2.count("Decrypt failed")))
        sys.stdout.flush()
        self.assertEqual(PINGS, sent, r.stdout)
        self.assertGreaterEqual(got, MIN_SHARE * PINGS, "%d of %d pings answered%s" % (got, sent, tails()))

    def test_a_new_login_soon_after_the_first_meeting_loses_few_pings(self):
        only = os.environ.get("LAN_RELOGIN_ONLY")
        with Lab() as lab:
            self.lab = lab
            self.svc = pair.service(lab)
            self.hosts = (lab.add_client("c1"), lab.add_client("c2"))
            procs = []
            for pause in PAUSES:
                if only and str(pause) not in only.split(","):
                    continue
                with self.subTest(pause=pause):
                    self.round(pause, procs)


if __name__ == "__main__":
    netlab.main()
