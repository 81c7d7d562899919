"""Login end to end: the console program in a test namespace registers with the stand-in,
goes online on a real tap1, re-selects a server on refusal, silence and "ServerQuit",
ignores forged server messages, says "UserQuit" when stopped with SIGINT, SIGQUIT, SIGTERM
or SIGHUP (exit status 0), and exits with its own status when the login is refused.

    P-srv  eth0 198.18.0.1 index (index1/index2.lanweave.example)
           198.18.0.11:1800 rs1   198.18.0.12:1800 rs2   198.18.0.11:1801 forger
             |
    P-hub  bridge "ul" 198.18.0.0/15
             |
    P-c1   eth0 198.18.1.1   pelto c1.conf  ->  tap1 10.1.0.5/24, 00:00:0a:01:00:05
"""

import hashlib
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group, wait_for  # noqa: E402

INDEX_HOSTS = {"index1.lanweave.example": "main", "index2.lanweave.example": "backup"}
DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()
VIP = "10.1.0.5"
FORGER = ("198.18.0.11", 1801)   # rs1's address, another port


def write_settings(lab, name, user="alice", extra=None):
    path = os.path.join(lab.workdir, name + ".conf")
    lines = ["groupname=g1", "username=" + user, "passwd=" + DIGEST,
             "loginTimerout=2000"] + ["%s=%s" % kv for kv in (extra or {}).items()]
    with open(path, "w", encoding="latin-1") as f:
        f.write("\n".join(lines) + "\n")
    return path


def tap1(host):
    """(inet line, link line) of tap1 in host's namespace; ("", "") without it."""
    a = host.run(["ip", "-o", "-4", "addr", "show", "dev", "tap1"], check=False)
    l = host.run(["ip", "-o", "link", "show", "dev", "tap1"], check=False)
    return (a.stdout if a.returncode == 0 else "", l.stdout if l.returncode == 0 else "")


class LoginTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if not self.pelto:
            self.skipTest("console program not built")

    def start(self, lab, users=None, servers=("rs1",), **opts):
        users = users or {"alice": {"password": "pw", "ip": VIP}}
        svc = lab.start_service(groups={"g1": group("10.1.0.0/24", users, servers=servers,
                                                     **opts)}, servers=list(servers))
        c1 = lab.add_client("c1")
        return svc, c1

    def registers(self, svc, srv=None):
        recs = svc.records(ev="rx", msg="Register")
        return [r for r in recs if srv is None or r["srv"] == srv]

    def test_online_with_tap1_then_a_stop_signal_sends_user_quit(self):
        # SIGHUP is the terminal closing: the same clean stop as the other three.
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), Lab(index_hosts=INDEX_HOSTS) as lab:
                self.online_then_stop(lab, sig, first=sig == signal.SIGINT)

    def online_then_stop(self, lab, sig, first):
        svc, c1 = self.start(lab)
        self.assertEqual(tap1(c1), ("", ""))       # nothing before login
        p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
        reg = svc.wait_record(ev="rx", msg="Register", timeout=15)
        if first:
            f = reg["fields"]
            self.assertEqual(f[:3], ["g1", "alice", DIGEST])
            self.assertEqual(f[3], "1")                   # first login of the process
            self.assertEqual(f[6], "3.4.0")
            self.assertEqual(f[7], "0")                   # no default gateway in c1
            self.assertEqual(len(f[4]), 32)               # unique code: an MD5 digest
        p.wait_output("Login Success!", timeout=10)
        inet, link = tap1(c1)
        self.assertIn("inet %s/24" % VIP, inet)
        if first:
            self.assertIn("link/ether 00:00:0a:01:00:05", link)
            self.assertIn("mtu 1200", link)
            self.assertIn(",UP", link)
        self.assertIsNotNone(svc.member("alice"))

        p.signal(sig)
        self.assertEqual(p.wait(10), 0)                   # a stop by a signal: status 0
        quit_ = svc.wait_record(ev="rx", msg="UserQuit", timeout=5)
        self.assertEqual(quit_["fields"][:2], ["g1", "alice"])
        self.assertEqual(tap1(c1), ("", ""))       # gone with the process

    def test_credential_refusals_are_terminal(self):
        for code in ("01", "02", "05"):
            with self.subTest(code=code), Lab(index_hosts=INDEX_HOSTS) as lab:
                svc, c1 = self.start(lab, users={"alice": {"password": "pw", "ip": VIP,
                                                           "refuse": {"code": code}}},
                                     servers=("rs1", "rs2"))
                p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
                # The loop ends by itself, with the status of a refused login.
                self.assertEqual(p.wait(20), 3)
                out = p.output()
                self.assertIn("Login failed(", out)
                self.assertIn("," + code + ")!", out)
                self.assertEqual(len(self.registers(svc)), 1)
                self.assertEqual(tap1(c1), ("", ""))

    def test_other_refusal_moves_to_the_next_server(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc, c1 = self.start(lab, users={"alice": {"password": "pw", "ip": VIP,
                                                       "refuse": {"code": "50", "times": 1}}},
                                 servers=("rs1", "rs2"))
            p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
            out = p.wait_output("Login Success!", timeout=30)
            # The refusal went back to the index client for a server, then registered again.
            self.assertGreaterEqual(out.count("ContactIndexServer\n"), 2)
            regs = self.registers(svc)
            self.assertGreaterEqual(len(regs), 2)
            self.assertEqual(regs[-1]["fields"][3], "0")  # not the first any more
            self.assertIn("inet %s/24" % VIP, tap1(c1)[0])

    def test_silent_server_times_out_and_the_next_one_is_used(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc, c1 = self.start(lab, servers=("rs1", "rs2"))
            svc.mute("rs1")
            p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
            p.wait_output("Login time out. Current server may be down!", timeout=20)
            p.wait_output("Login Success!", timeout=20)
            # rs1 never answered; rs2 took the login.
            self.assertEqual(svc.records(ev="tx", srv="rs1", msg="AuthResult"), [])
            self.assertGreaterEqual(len(self.registers(svc, "rs2")), 1)

    def test_server_quit_leads_to_a_new_login_and_forgeries_are_ignored(self):
        with Lab(index_hosts=INDEX_HOSTS) as lab:
            svc, c1 = self.start(lab)
            p = c1.spawn([self.pelto, write_settings(lab, "c1")], name="alice")
            p.wait_output("Login Success!", timeout=20)
            self.assertEqual(len(self.registers(svc)), 1)

            # Forged from rs1's address but another port: neither may touch the login.
            svc.server_quit("alice", from_=FORGER)
            svc.send("AuthResult", ["Success", "10.1.0.99", "255.255.0.0", "00", "30", "",
                                    "", "1", c1.ip, "19800", "0", "2", "0"],
                     to={"user": "alice"}, from_=FORGER)
            time.sleep(2)
            self.assertEqual(len(self.registers(svc)), 1)
            self.assertIn("inet %s/24" % VIP, tap1(c1)[0])
            self.assertNotIn("Calling ServerQuit to relogin", p.output())

            # The real one re-selects: a new index contact and a new "Register".
            svc.server_quit("alice")
            p.wait_output("Calling ServerQuit to relogin", timeout=5)
            self.assertTrue(wait_for(lambda: len(self.registers(svc)) >= 2, 20))
            self.assertTrue(wait_for(lambda: VIP in tap1(c1)[0], 10))


    def test_every_spelling_of_the_server_address_logs_in_and_stays_online(self):
        # The index reply may write rs1 (198.18.0.11) in any form the socket reads; its
        # answers come from 198.18.0.11 all the same and must count as the server's.
        spellings = ("198.18.0.11", "198.18.11", "198.1179659", "3323068427",
                     "0306.022.0.013", "0xc6.0x12.0x0.0xb")
        for spelling in spellings:
            with self.subTest(spelling=spelling), Lab(index_hosts=INDEX_HOSTS) as lab:
                svc, c1 = self.start(lab, index_reply="x;00;%s;1800;" % spelling)
                p = c1.spawn([self.pelto, write_settings(lab, "c1", extra={
                    "heartBeatTxInterval": "500"})], name="alice")
                p.wait_output("Login Success!", timeout=15)
                self.assertIn("inet %s/24" % VIP, tap1(c1)[0])
                # Online through two heartbeats and past the login timer (2 s): one
                # "Register" only, and the server's upkeep questions are taken as its own.
                svc.wait_record(ev="rx", msg="HearBeat", timeout=10)
                svc.send("RequestPeerInfoByNameAck", ["g1", "alice", VIP, c1.ip, "19800", "rs1-id"],
                         to={"user": "alice"})
                p.wait_output("Setting MyRegSrvID", timeout=5)
                self.assertTrue(wait_for(lambda: len(svc.records(ev="rx", msg="HearBeat")) >= 2, 10))
                out = p.output()
                self.assertNotIn("Login time out", out)
                self.assertEqual(len(self.registers(svc)), 1)
                self.assertIsNotNone(svc.member("alice"))


if __name__ == "__main__":
    netlab.main()
