"""The stand-in's wire behaviour, checked with raw sockets over loopback: what it
acknowledges, answers, relays and records, and its scripted faults."""

import hashlib
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanwire as W  # noqa: E402
from standin_ctl import RawPeer, ServiceError, ServiceProcess  # noqa: E402

DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()


def register(user, group="g1", secret=DIGEST, first="1"):
    return [group, user, secret, first, "uniq", "", "3.4.0", "001b2c0d4e5f"]


def config(**top):
    cfg = {
        "servers": [{"name": "rs1", "ip": "127.0.0.2", "port": 0, "id": "id-rs1"},
                    {"name": "rs2", "ip": "127.0.0.3", "port": 0, "id": "id-rs2"}],
        "index": {"listen": [["127.0.0.1", 0], ["127.0.0.4", 0]]},
        "groups": {
            "g1": {"subnet": "10.1.0.0/16", "servers": ["rs1", "rs2"],
                   "users": {"alice": {"password": "pw", "ip": "10.1.0.5"},
                             "bob": {"password": "pw", "servers": ["rs2"]},
                             "carol": {"password": "pw"}}},
            "g2": {"subnet": "10.2.0.0/24", "servers": ["rs2"],
                   "users": {"dave": {"password": "pw"}}},
        },
        "retries": 30, "rto_s": 0.3,
    }
    cfg.update(top)
    return cfg


class StandInCase(unittest.TestCase):
    cfg = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lwsvc")
        self.svc = ServiceProcess(self.cfg or config(), self.dir)
        self.svc.start()
        self.peers = []
        self.addCleanup(self.cleanup)

    def cleanup(self):
        for p in self.peers:
            p.close()
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def peer(self):
        p = RawPeer("127.0.0.1")
        self.peers.append(p)
        return p

    def login(self, user, server="rs1", group="g1"):
        p = self.peer()
        p.send(self.svc.server(server), "R", "Register", register(user, group))
        fields, _, _ = p.expect("AuthResult")
        self.assertEqual(fields[0], "Success", fields)
        return p, fields

    def http(self, request, index=0):
        c = socket.create_connection(tuple(self.svc.ready["index"][index]), timeout=5)
        try:
            c.sendall(request)
            out = b""
            while True:
                try:
                    d = c.recv(4096)
                except ConnectionResetError:
                    d = b""
                if not d:
                    return out   # the service closes the connection after its reply
                out += d
        finally:
            c.close()


class TransportTest(StandInCase):
    def test_acknowledges_every_reliable_datagram_with_the_same_number(self):
        p = self.peer()
        rs1 = self.svc.server("rs1")
        p.sock.sendto(W.frame(5, "R", W.build_body("DebugMsg", ["g1", "x", "t"])), rs1)
        p.sock.settimeout(2)
        data, src = p.sock.recvfrom(100)
        self.assertEqual((data, src), (b"STUN;000000005;A;\x00", rs1))
        # The same datagram again: acknowledged again, handled once.
        p.sock.sendto(W.frame(5, "R", W.build_body("DebugMsg", ["g1", "x", "t"])), rs1)
        self.assertEqual(p.sock.recvfrom(100)[0], b"STUN;000000005;A;\x00")
        # Unreliable messages are not acknowledged.
        p.sock.sendto(W.frame(6, "U", W.build_body("DebugMsg", ["g1", "x", "u"])), rs1)
        p.sock.settimeout(0.4)
        self.assertRaises(socket.timeout, p.sock.recvfrom, 100)

    def test_reassembles_a_sliced_register_from_slices_out_of_order(self):
        p = self.peer()
        rs1 = self.svc.server("rs1")
        fields = register("carol")
        fields[5] = "L" * 1400          # a long language field makes the body slice
        body = W.build_body("Register", fields)
        slices = W.slice_datagrams(body, W.SeqCounter(77).next)
        self.assertEqual(len(slices), 2)
        for seq, dg in reversed(slices):
            p.sock.sendto(dg, rs1)
        got, _, _ = p.expect("AuthResult")
        self.assertEqual(got[0], "Success")
        acks = [r["seq"] for r in self.svc.records(ev="tx", kind="A")]
        self.assertEqual(sorted(acks), [77, 78])
        rec = self.svc.wait_record(ev="rx", kind="M", msg="Register")
        self.assertEqual(rec["fields"][5], "L" * 1400)

    def test_long_messages_leave_in_slices_and_reliable_ones_are_resent(self):
        p, _ = self.login("carol")
        p.auto_ack = False
        text = "z" * 1291      # "DebugMsg;" + field + ";" is 1301 bytes
        self.svc.send("DebugMsg", [text], to={"user": "carol"})
        first = p.expect_kind("S")[0]
        second = p.expect_kind("S")[0]
        self.assertEqual(W.parse_slice(first.payload)[:2], (0, 2))
        self.assertEqual(W.parse_slice(second.payload), (1, 2, b";"))
        self.assertEqual(second.seq, first.seq + 1)
        self.assertEqual(first.payload[4:-1] + b";", b"DebugMsg;" + text.encode() + b";")
        # Nothing acknowledged: the same slices come again after the time-out.
        again = [p.expect_kind("S", timeout=2)[0].raw for _ in range(2)]
        self.assertEqual(sorted(again), sorted([first.raw, second.raw]))

    def test_gives_up_after_the_configured_tries(self):
        self.svc.stop()
        self.svc = ServiceProcess(config(retries=3, rto_s=0.1), self.dir)
        self.svc.start()
        p, _ = self.login("carol")
        p.auto_ack = False
        self.svc.server_quit("carol")
        raws = [p.expect("ServerQuit", timeout=2)[1].raw for _ in range(3)]
        self.assertEqual(len(set(raws)), 1)
        self.svc.wait_record(ev="giveup", timeout=3)
        self.assertIsNone(p.recv(0.4))


class LoginTest(StandInCase):
    def test_auth_result_body_carries_the_session_values(self):
        p = self.peer()
        p.send(self.svc.server("rs1"), "R", "Register", register("alice"))
        fields, dg, src = p.expect("AuthResult")
        self.assertEqual(src, self.svc.server("rs1"))
        self.assertEqual(dg.kind, "R")
        self.assertEqual(dg.payload, ("AuthResult;Success;10.1.0.5;255.255.0.0;00;30;;;1;"
                                      "127.0.0.1;%d;0;2;0;" % p.addr[1]).encode())

    def test_refusals(self):
        cases = [
            ("wrong password", "rs1", register("alice", secret="\x01" + "0" * 32), "01"),
            ("password without its digest form", "rs1", register("alice", secret="pw"), "01"),
            ("unknown user", "rs1", register("mallory"), "01"),
            ("unknown group", "rs1", register("alice", group="nope"), "02"),
            ("group not served here", "rs1", register("dave", group="g2"), "56"),
        ]
        for why, server, fields, code in cases:
            with self.subTest(why):
                p = self.peer()
                p.send(self.svc.server(server), "R", "Register", fields)
                got, _, _ = p.expect("AuthResult")
                self.assertNotEqual(got[0], "Success")
                self.assertEqual(got[3], code)
                self.assertTrue(all(got[:4]), got)   # fields 1-4 are never empty
        self.assertEqual(self.svc.members(), [])

    def test_scripted_refusal_then_success_and_changed_session_values(self):
        self.svc.set(["groups", "g1", "users", "carol", "refuse"], {"code": "50", "times": 1})
        self.svc.set(["groups", "g1", "auth"], {"feature_level": "1", "max_pkt_rate": None})
        p = self.peer()
        p.send(self.svc.server("rs1"), "R", "Register", register("carol"))
        self.assertEqual(p.expect("AuthResult")[0][3], "50")
        p.send(self.svc.server("rs1"), "R", "Register", register("carol", first="0"))
        got = p.expect("AuthResult")[0]
        self.assertEqual(got[0], "Success")
        self.assertEqual(len(got), 12)          # a null value ends the message
        self.assertEqual(got[11], "1")

    def test_virtual_addresses_are_stable_and_unique(self):
        _, fa = self.login("alice")
        _, fc = self.login("carol")
        self.assertEqual(fa[1], "10.1.0.5")
        self.assertNotIn(fc[1], ("10.1.0.5",))
        self.assertTrue(fc[1].startswith("10.1."))
        _, fc2 = self.login("carol")           # again, from a new port
        self.assertEqual(fc2[1], fc[1])

    def test_second_login_kicks_the_first_one_out(self):
        old, _ = self.login("carol")
        new, _ = self.login("carol", server="rs2")
        fields, _, src = old.expect("KickOutYou")
        self.assertEqual(src, self.svc.server("rs1"))
        self.assertEqual(fields, ["g1", "carol", "127.0.0.1", str(new.addr[1]), "id-rs2", "1"])
        self.assertEqual(self.svc.member("carol")["server"], "rs2")

    def test_user_quit_ends_the_registration_only_from_the_member_itself(self):
        p, _ = self.login("carol")
        other = self.peer()
        other.send(self.svc.server("rs1"), "R", "UserQuit", ["g1", "carol"])
        other.expect_kind("A")
        self.assertIsNotNone(self.svc.member("carol"))
        p.send(self.svc.server("rs1"), "R", "UserQuit", ["g1", "carol"])
        p.expect_kind("A")
        self.assertIsNone(self.svc.member("carol"))

    def test_heartbeat_from_an_unknown_client_asks_about_it(self):
        p = self.peer()
        p.send(self.svc.server("rs1"), "U", "HearBeat", ["g1", "carol", "0", ""])
        fields, _, src = p.expect("RequestPeerInfoByName")
        self.assertEqual((fields, src), (["g1", "carol"], self.svc.server("rs1")))

    def test_request_peer_info_is_answered_with_the_server_id(self):
        p, fa = self.login("alice", server="rs2")
        p.send(self.svc.server("rs2"), "R", "RequestPeerInfoByName", ["g1", "alice"])
        fields, _, src = p.expect("RequestPeerInfoByNameAck")
        self.assertEqual(src, self.svc.server("rs2"))
        self.assertEqual(fields, ["g1", "alice", "10.1.0.5", "127.0.0.1", str(p.addr[1]),
                                  "id-rs2"])


class IndexTest(StandInCase):
    def query(self, group, user, passwd, host="idx"):
        req = ("GET /group/client_group_ip.php?group_name=%s&user_name=%s&passwd=%s "
               "HTTP/1.0\nHost:%s\n\n" % (group, user, passwd, host))
        out = self.http(req.encode("latin-1"))
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), out)
        return body.decode().strip()

    def test_reply_lists_the_servers_of_the_group_and_user(self):
        rs1, rs2 = self.svc.server("rs1"), self.svc.server("rs2")
        both = "x;00;%s;%d;%s;%d;" % (rs1 + rs2)
        cases = [
            ("g1", "alice", DIGEST, both),
            ("g1", "bob", DIGEST, "x;00;%s;%d;" % rs2),
            ("g1", "alice", "pw", "x;01;"),
            ("g1", "nobody", DIGEST, "x;01;"),
            ("zz", "alice", DIGEST, "x;01;"),
        ]
        for group, user, pw, want in cases:
            with self.subTest(user=user, pw=pw, group=group):
                self.assertEqual(self.query(group, user, pw), want)
        rec = self.svc.records(ev="http")[0]
        self.assertEqual(rec["query"], {"group_name": "g1", "user_name": "alice",
                                        "passwd": DIGEST})
        self.assertEqual(rec["host"], "idx")

    def test_scripted_index_results(self):
        self.svc.set(["groups", "g1", "index_code"], "02")
        self.assertEqual(self.query("g1", "alice", DIGEST), "x;02;")
        self.svc.set(["groups", "g1", "index_reply"], "x;00;192.0.2.10;")
        self.assertEqual(self.query("g1", "alice", DIGEST), "x;00;192.0.2.10;")

    def test_silent_closing_and_down_index(self):
        main, backup = (tuple(a) for a in self.svc.ready["index"])
        self.svc.index_mode("down", main)
        self.assertRaises(ConnectionRefusedError, socket.create_connection, main, 2)
        self.assertTrue(self.http(b"GET / HTTP/1.0\n\n", index=1).startswith(b"HTTP/1.0 404"))
        self.svc.index_mode(None, main)     # back to the common mode
        self.assertTrue(self.http(b"GET / HTTP/1.0\n\n").startswith(b"HTTP/1.0 404"))
        self.svc.index_mode("close")
        self.assertEqual(self.http(b"GET / HTTP/1.0\n\n"), b"")
        self.svc.index_mode("silent")
        c = socket.create_connection(tuple(self.svc.ready["index"][0]), timeout=0.5)
        c.sendall(b"GET /group/client_group_ip.php?group_name=g1 HTTP/1.0\n\n")
        self.assertRaises(socket.timeout, c.recv, 10)
        c.close()


class IntroductionTest(StandInCase):
    def test_introduction_by_name_across_two_servers(self):
        a, fa = self.login("alice", server="rs1")
        b, fb = self.login("bob", server="rs2")
        a.send(self.svc.server("rs1"), "R", "IntroduceReqByName",
               ["g1", "alice", "bob", "%d,192.168.1.5," % a.addr[1], "127.0.0.2:1",
                "encrypt", "3.4.0", ""])
        req, _, src = b.expect("ContactReq")
        self.assertEqual(src, self.svc.server("rs2"))      # from bob's own server
        self.assertEqual(req, ["alice", "10.1.0.5", "127.0.0.1", str(a.addr[1]),
                               "%d,192.168.1.5," % a.addr[1], "1",
                               "%s:%d" % self.svc.server("rs1"), "encrypt", "3.4.0", ""])
        b.send(self.svc.server("rs2"), "R", "ContactAck",
               ["g1", "bob", "alice", "OK", "%d," % b.addr[1], "127.0.0.3:1",
                "encrypt:AB:5:CD", "3.4.0", "4464"])
        ack, _, src = a.expect("IntroduceAck")
        self.assertEqual(src, self.svc.server("rs1"))      # from alice's own server
        self.assertEqual(ack, ["bob", fb[1], "127.0.0.1", str(b.addr[1]), "%d," % b.addr[1],
                               "1", "%s:%d" % self.svc.server("rs2"), "encrypt:AB:5:CD",
                               "3.4.0", "4464"])

    def test_introduction_by_ip_and_refusals(self):
        a, _ = self.login("alice")
        b, fb = self.login("carol")
        a.send(self.svc.server("rs1"), "R", "IntroduceReqByIP",
               ["g1", "alice", fb[1], "", "x", "nocrypt", "3.4.0", ""])
        self.assertEqual(b.expect("ContactReq")[0][0], "alice")
        b.send(self.svc.server("rs1"), "R", "ContactAck",
               ["g1", "carol", "alice", "Refuse", "", "", "nocrypt", "3.4.0", ""])
        self.assertEqual(a.expect("IntroduceNak")[0], [fb[1], "refused", "0"])
        a.send(self.svc.server("rs1"), "R", "IntroduceReqByName",
               ["g1", "alice", "nobody", "", "x", "nocrypt", "3.4.0", ""])
        self.assertEqual(a.expect("IntroduceNak")[0], ["nobody", "no such user", "1"])

    def test_unanswered_contact_request_ends_in_a_nak(self):
        self.svc.stop()
        self.svc = ServiceProcess(config(contact_timeout_s=0.5), self.dir)
        self.svc.start()
        a, _ = self.login("alice")
        b, _ = self.login("carol")
        a.send(self.svc.server("rs1"), "R", "IntroduceReqByName",
               ["g1", "alice", "carol", "", "x", "nocrypt", "3.4.0", ""])
        b.expect("ContactReq")
        self.assertEqual(a.expect("IntroduceNak", timeout=3)[0], ["carol", "no answer", "1"])


class RelayTest(StandInCase):
    def setUp(self):
        super().setUp()
        self.a, self.fa = self.login("alice", server="rs1")
        self.b, self.fb = self.login("bob", server="rs2")
        self.rs1, self.rs2 = self.svc.server("rs1"), self.svc.server("rs2")

    def test_data_msg_is_delivered_as_a_data_packet_from_the_receivers_server(self):
        frame = bytes(range(60))
        packet = W.data_packet("alice", frame)
        self.a.send(self.rs1, "U", "DataMsg", ["g1", "alice", self.fb[1]],
                    raw_tail=packet[:-1])
        dg, src = self.b.expect_kind("D")
        self.assertEqual(src, self.rs2)
        self.assertEqual(dg.raw, packet)

    def test_data_msg_from_a_stranger_or_to_nobody_is_dropped(self):
        packet = W.data_packet("alice", b"x" * 20)[:-1]
        stranger = self.peer()
        stranger.send(self.rs1, "U", "DataMsg", ["g1", "alice", self.fb[1]], raw_tail=packet)
        self.a.send(self.rs1, "U", "DataMsg", ["g1", "alice", "10.1.9.9"], raw_tail=packet)
        self.svc.wait_record(ev="drop", why=lambda w: w and "unknown virtual" in w)
        self.assertEqual(len(self.svc.records(ev="drop")), 2)
        self.assertIsNone(self.b.recv(0.3))

    def test_long_data_msg_in_slices_is_delivered_whole(self):
        frame = bytes(i % 251 for i in range(1400))
        packet = W.data_packet("alice", frame)
        self.a.send(self.rs1, "U", "DataMsg", ["g1", "alice", self.fb[1]],
                    raw_tail=packet[:-1])
        dg, _ = self.b.expect_kind("D")
        self.assertEqual(dg.raw, packet)

    def test_crypt_para_reaches_the_peer_it_names(self):
        fields = ["g1", "alice", "bob", self.fa[1], "128", "ABCD", "5", "1F2E"]
        self.a.send(self.rs1, "R", "CryptPara", fields)
        got, dg, src = self.b.expect("CryptPara")
        self.assertEqual((got, dg.kind, src), (fields, "R", self.rs2))

    def test_path_tests_are_passed_on_with_the_senders_endpoint_on_path_2(self):
        probe = ["g1", "bob", "alice", "4", "2", "%s:%d" % self.rs1, "a" * 100]
        self.a.send(self.rs2, "U", "PathTest", probe)
        got, _, src = self.b.expect("PathTest")
        self.assertEqual(src, self.rs2)
        self.assertEqual(got, probe + ["127.0.0.1:%d" % self.a.addr[1]])
        probe1 = ["g1", "bob", "alice", "1", "1", "%s:%d" % self.rs1, "a" * 100]
        self.a.send(self.rs1, "U", "PathTest", probe1)
        self.assertEqual(self.b.expect("PathTest")[0], probe1)
        self.b.send(self.rs2, "U", "PathTestAck", ["g1", "alice", "bob", "1", "1"])
        got, _, src = self.a.expect("PathTestAck")
        self.assertEqual((got, src), (["g1", "alice", "bob", "1", "1"], self.rs1))

    def test_data_form_of_path_test_is_passed_on_raw(self):
        raw = b"\x00\x01;\\,x;"
        self.a.send(self.rs1, "U", "PathTest", ["g1", "bob", "alice", "1", "12"], raw_tail=raw)
        dg = self.b.expect("PathTest")[1]
        self.assertEqual(dg.payload, b"PathTest;g1;bob;alice;1;12;" + raw)

    def test_fwd_msg_forwards_the_raw_body_to_a_member_only(self):
        ack = b"PathTestAck;g1;alice;bob;4;2;"
        self.b.send(self.rs2, "U", "FwdMsg", ["U", "127.0.0.1", str(self.a.addr[1])],
                    raw_tail=ack + b";")
        dg, src = self.a.expect_kind("U")
        self.assertEqual((dg.payload, src), (ack, self.rs2))
        outsider = self.peer()
        self.b.send(self.rs2, "U", "FwdMsg", ["U", "127.0.0.1", str(outsider.addr[1])],
                    raw_tail=ack + b";")
        self.assertIsNone(outsider.recv(0.3))

    def test_net_rtt_test_is_answered(self):
        self.a.send(self.rs1, "U", "NetRTTTest", ["1", "77", self.rs1[0], "a" * 50])
        got, dg, src = self.a.expect("NetRTTTestAck")
        self.assertEqual((got, src), (["1", "77", self.rs1[0]], self.rs1))


class FaultTest(StandInCase):
    def test_upkeep_messages_from_the_members_server_or_a_forger(self):
        p, _ = self.login("carol")
        rs1 = self.svc.server("rs1")
        self.svc.server_quit("carol")
        self.assertEqual(p.expect("ServerQuit")[2], rs1)
        self.svc.kick_out_you("carol", mode="0")
        self.assertEqual(p.expect("KickOutYou")[0],
                         ["g1", "carol", "198.18.9.9", "4000", "rs9", "0"])
        self.svc.tm_kick_off_you("carol")
        self.assertEqual(p.expect("TM_KickOffYou")[0], [])
        self.svc.update_your_ip_port("carol", "203.0.113.4", 4242)
        self.assertEqual(p.expect("UpdateYourIPPort")[0],
                         ["g1", "carol", "203.0.113.4", "4242"])
        # The same message from another port of the server's address, and from
        # another address: both are forgeries the client must ignore.
        for forger in ((rs1[0], 0), ("127.0.0.9", rs1[1])):
            self.svc.send("ServerQuit", [], to={"user": "carol"}, from_=forger)
            _, _, src = p.expect("ServerQuit")
            self.assertNotEqual(src, rs1)
            self.assertEqual(src[0] == rs1[0], forger[0] == rs1[0])

    def test_muted_server_stops_answering(self):
        p = self.peer()
        self.svc.mute("rs1", "all")
        p.send(self.svc.server("rs1"), "R", "Register", register("carol"))
        self.assertIsNone(p.recv(0.5))
        self.svc.mute("rs1", "noack")
        p.send(self.svc.server("rs1"), "R", "Register", register("carol"))
        dg, _ = p.recv(2)
        self.assertEqual(W.parse_body(dg.payload)[0], b"AuthResult")
        self.svc.mute("rs1", None)
        p.send(self.svc.server("rs1"), "R", "Register", register("carol"))
        p.expect_kind("A")

    def test_rules_script_replies_to_chosen_messages(self):
        self.svc.stop()
        rules = [{"on": "HearBeat", "user": "carol", "nth": 2, "times": 1,
                  "do": [{"cmd": "send", "msg": "ServerQuit", "to": "sender"}]},
                 {"on": "Register", "user": "alice", "drop": True, "ack": False}]
        self.svc = ServiceProcess(config(rules=rules), self.dir)
        self.svc.start()
        p, _ = self.login("carol")
        for _ in range(3):
            p.send(self.svc.server("rs1"), "U", "HearBeat", ["g1", "carol", "0", ""])
        p.expect("ServerQuit")
        self.assertEqual(len(self.svc.records(ev="rule")), 1)
        a = self.peer()
        a.send(self.svc.server("rs1"), "R", "Register", register("alice"))
        self.assertIsNone(a.recv(0.5))      # neither acknowledged nor answered

    def test_rules_can_wait_and_forge(self):
        self.svc.stop()
        rules = [{"on": "UserQuit", "delay": 0.4,
                  "do": [{"cmd": "send", "msg": "ServerQuit", "to": "sender",
                          "from": ["127.0.0.9", 0], "type": "U"}]}]
        self.svc = ServiceProcess(config(rules=rules), self.dir)
        self.svc.start()
        p, _ = self.login("carol")
        t0 = time.monotonic()
        p.send(self.svc.server("rs1"), "R", "UserQuit", ["g1", "carol"])
        fields, dg, src = p.expect("ServerQuit", timeout=3)
        self.assertGreaterEqual(time.monotonic() - t0, 0.35)
        self.assertEqual((dg.kind, src[0]), ("U", "127.0.0.9"))

    def test_server_heartbeats_and_member_expiry(self):
        self.svc.stop()
        cfg = config(member_timeout_s=1.5)
        cfg["servers"][0]["heartbeat_s"] = 0.5
        self.svc = ServiceProcess(cfg, self.dir)
        self.svc.start()
        p, _ = self.login("carol")
        fields, dg, src = p.expect("ServerHearBeat", timeout=3)
        self.assertEqual((fields, dg.kind, src), ([], "U", self.svc.server("rs1")))
        self.svc.wait_member("carol", present=False, timeout=5)

    def test_forgotten_member_is_asked_about_itself(self):
        p, _ = self.login("carol")
        self.svc.forget()
        p.send(self.svc.server("rs1"), "U", "HearBeat", ["g1", "carol", "0", ""])
        self.assertEqual(p.expect("RequestPeerInfoByName")[0], ["g1", "carol"])

    def test_bad_commands_are_refused_and_the_service_goes_on(self):
        self.assertRaises(ServiceError, self.svc.command, {"cmd": "nonsense"})
        self.assertRaises(ServiceError, self.svc.server_quit, "nobody")
        self.assertEqual(self.svc.command({"cmd": "ping"}), {"ok": True})

    def test_truncated_and_mutated_messages_never_stop_the_service(self):
        import random
        rnd = random.Random(6)
        a, fa = self.login("alice")
        names = ["Register", "HearBeat", "UserQuit", "RequestPeerInfoByName",
                 "IntroduceReqByName", "IntroduceReqByIP", "ContactAck", "CryptPara",
                 "PathTest", "PathTestAck", "FwdMsg", "NetRTTTest", "DataMsg", "KickOutUsr"]
        full = ["g1", "alice", "bob", "x:y", "2", "127.0.0.1:1", "encrypt", "3.4.0", ""]
        for i in range(300):
            name = rnd.choice(names)
            fields = full[:rnd.randrange(len(full) + 1)]
            fields = [f if rnd.random() < 0.8 else rnd.choice(["", ";;", "\\", "99999999",
                                                               "10.1.0.5", "-1", "\x00"])
                      for f in fields]
            a.send(self.svc.server("rs1"), rnd.choice("RU"), name, fields)
        self.assertEqual(self.svc.command({"cmd": "ping"}), {"ok": True})
        self.assertEqual(self.svc.records(ev="error"), [])

    def test_garbage_datagrams_are_recorded_and_ignored(self):
        p = self.peer()
        for junk in (b"", b"STUN", b"STUN;000000001;R;no-terminator", b"\xff" * 3000,
                     W.frame(3, "R", b"") + b"", W.frame(4, "S", b"9;2;x;"),
                     W.frame(5, "Q", b"x;")):
            p.sock.sendto(junk, self.svc.server("rs1"))
        self.assertEqual(self.svc.command({"cmd": "ping"}), {"ok": True})
        self.login("carol")
        self.assertTrue(self.svc.records(ev="rx", error=lambda e: bool(e)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
