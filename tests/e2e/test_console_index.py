"""The console program against the stand-in: in a client namespace it asks the index
server named by its built-in index host names (resolved by the namespace's hosts file),
takes the server list, is seen by the stand-in, and SIGINT ends it with status 0 and
nothing left running; a wrong password ends it by itself with exit status 3. Before it
runs, the stand-in has seen no query from it.

    P-srv: stand-in (index 198.18.0.1:80, 198.18.0.2:80; rs1 198.18.0.11:1800, rs2 .12)
      |  underlay bridge
    P-c1: console program "pelto" (settings file: g1 / alice / digest of "pw")
"""

import hashlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group  # noqa: E402

DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()
INDEX_HOSTS = {"index1.lanweave.example": "main", "index2.lanweave.example": "backup"}


def write_settings(lab, name, group_name, user, passwd):
    path = os.path.join(lab.workdir, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="latin-1") as f:
        f.write("groupname=%s\nusername=%s\npasswd=%s\n" % (group_name, user, passwd))
    return path


class ConsoleIndexTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_console_queries_the_index_and_stops_cleanly_on_sigint(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {"alice": "pw"})},
                                    servers=["rs1", "rs2"])
            c1 = lab.add_client("c1")
            conf = write_settings(lab, "alice.conf", "g1", "alice", DIGEST)
            self.assertEqual(svc.records(ev="http"), [])

            p = c1.spawn([self.pelto, conf], name="alice")
            hit = svc.wait_record(ev="http", timeout=20)
            self.assertEqual(hit["host"], "index1.lanweave.example")
            self.assertEqual(hit["peer"].split(":")[0], c1.ip)
            self.assertEqual(hit["query"]["group_name"], "g1")
            self.assertEqual(hit["query"]["user_name"], "alice")
            self.assertEqual(hit["query"]["passwd"], DIGEST)
            self.assertEqual(hit["reply"], "x;00;198.18.0.11;1800;198.18.0.12;1800;")

            out = p.wait_output("IndexServerContactResult, rc=00", timeout=20)
            self.assertIn("Adding ZR(0): 198.18.0.11:1800", out)
            self.assertIn("Adding ZR(1): 198.18.0.12:1800", out)
            self.assertIn("Result code from index server: 00, new server address:"
                          "198.18.0.11:1800", out)
            # The password digest is never printed.
            self.assertNotIn(DIGEST[1:], out)

            start = time.monotonic()
            p.signal(2)   # SIGINT
            self.assertEqual(p.wait(5), 0, p.output()[-2000:])
            self.assertLess(time.monotonic() - start, 1.0)
            self.assertIn("Enter CStunClient::~CStunClient", p.output())
            self.assertEqual(len(svc.records(ev="http")), 1)
        self.assertEqual(lab.leftovers(), [])

    def test_wrong_password_is_answered_and_the_program_still_stops(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {"alice": "pw"})})
            c1 = lab.add_client("c1")
            wrong = "\x01" + hashlib.md5(b"nope").hexdigest()
            conf = write_settings(lab, "alice.conf", "g1", "alice", wrong)
            p = c1.spawn([self.pelto, conf], name="alice")
            hit = svc.wait_record(ev="http", timeout=20)
            self.assertEqual(hit["reply"], "x;01;")
            p.wait_output("IndexServerContactResult, rc=01", timeout=20)
            # It stops by itself, with the status a script reads as a refused login.
            self.assertEqual(p.wait(10), 3, p.output()[-2000:])
        self.assertEqual(lab.leftovers(), [])


if __name__ == "__main__":
    netlab.main()
