"""Server upkeep end to end: an online console client keeps its registration with
heartbeats on the 10 s spacing, ignores a kick notice forged from its server's host on
another port, and obeys the real one from its server by leaving, with the exit status of a
login elsewhere.

    P-srv  eth0 198.18.0.1 index (index1/index2.lanweave.example)
           198.18.0.11:1800 rs1   198.18.0.11:1801 forger
             |
    P-hub  bridge "ul" 198.18.0.0/15
             |
    P-c1   eth0 198.18.1.1   pelto c1.conf  ->  online as alice, 10.1.0.5/24
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group  # noqa: E402
from test_login import FORGER, INDEX_HOSTS, VIP, write_settings  # noqa: E402


class UpkeepTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if not self.pelto:
            self.skipTest("console program not built")

    def test_heartbeats_keep_the_login_and_the_servers_kick_notice_ends_it(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc = lab.start_service(groups={"g1": group("10.1.0.0/24",
                                                         {"alice": {"password": "pw", "ip": VIP}})},
                                    servers=["rs1"])
            c1 = lab.add_client("c1")
            p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
            p.wait_output("Login Success!", timeout=20)

            first = svc.wait_record(ev="rx", msg="HearBeat", timeout=10)
            second = svc.wait_record(ev="rx", msg="HearBeat", count=2, timeout=25)
            for beat in (first, second):
                self.assertEqual(beat["fields"][:3], ["g1", "alice", "0"])
                self.assertEqual(beat["fields"][3:], [""])     # no peers known
            # The first 5 s tick after 10 s have passed.
            self.assertGreater(second["t"] - first["t"], 9.0)
            self.assertLess(second["t"] - first["t"], 20.0)
            self.assertIsNotNone(svc.member("alice"))

            # Forged from rs1's address but another port: ignored.
            svc.kick_out_you("alice", mode="1", from_=FORGER)
            time.sleep(2)
            self.assertTrue(p.alive())
            self.assertNotIn("Login at other place", p.output())

            # From the server: the client leaves for good.
            svc.kick_out_you("alice", mode="1")
            p.wait_output("Login at other place", timeout=5)
            self.assertEqual(p.wait(10), 6)


if __name__ == "__main__":
    netlab.main()
