"""Real NAT in the lab: each client behind a masquerading router of its own (nftables).
With a port-preserving mapping the hellos of both sides open the way and frames go
directly; with a mapping that gives each destination a new port ("masquerade random") the
direct path never answers, the path test chooses a server path, and pings still work.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-r-n1 198.18.3.1 (NAT)                 P-r-n2 198.18.3.2 (NAT)
      |  192.168.81.0/24                       |  192.168.82.0/24
    P-n1 alice 10.1.0.5                     P-n2 bob 10.1.0.6
"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402
from test_paths import RESULT  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]


def behind_nat(lab, pelto, name, user, random_ports, extra=""):
    host = lab.add_nat_client(name, random_ports=random_ports)
    proc = host.spawn([pelto, pair.settings(lab, user, 0, extra)], name=user)
    return host, proc


class NatTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")
        if shutil.which("nft") is None:
            self.skipTest("nftables not installed")

    def test_port_preserving_nat_lets_the_hellos_open_a_direct_way(self):
        with Lab() as lab:
            svc = pair.service(lab)
            n1, p1 = behind_nat(lab, self.pelto, "n1", "alice", False)
            n2, p2 = behind_nat(lab, self.pelto, "n2", "bob", False)
            self.assertTrue(pair.wait_vip(n1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(n2, BOB), p2.output()[-3000:])
            # The server sees the routers' addresses, not the private ones.
            self.assertTrue(svc.records(ev="rx", msg="Register",
                                        peer=lambda p: p is not None and p.startswith(n1.public_ip + ":")))
            r = pair.ping_until(n1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:])
            p1.wait_output("RX Hello from: \"bob", timeout=15)
            p2.wait_output("RX Hello from: \"alice", timeout=15)
            relayed = len(svc.records(ev="rx", msg="DataMsg"))
            r = pair.ping(n1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            r = pair.ping(n2, ALICE, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertEqual(relayed, len(svc.records(ev="rx", msg="DataMsg")), "frames went through the server")

    def test_nat_with_a_new_port_per_destination_falls_to_a_server_path(self):
        with Lab() as lab:
            svc = pair.service(lab, feature_level="3")
            n1, p1 = behind_nat(lab, self.pelto, "n1", "alice", True)
            n2, p2 = behind_nat(lab, self.pelto, "n2", "bob", True)
            self.assertTrue(pair.wait_vip(n1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(n2, BOB), p2.output()[-3000:])
            r = pair.ping_until(n1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:])

            out = p1.wait_output(RESULT, timeout=120)
            m = RESULT.search(out)
            self.assertEqual("bob", m.group(1))
            direct, own = int(m.group(2)), int(m.group(3))
            self.assertEqual(65535, direct, "the direct path answered through a randomising NAT")
            self.assertLess(own, 65535)
            self.assertNotIn("RX Hello from: \"bob", p1.output())

            relayed = len(svc.records(ev="rx", msg="DataMsg"))
            r = pair.ping(n1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertGreater(len(svc.records(ev="rx", msg="DataMsg")), relayed)


if __name__ == "__main__":
    netlab.main()
