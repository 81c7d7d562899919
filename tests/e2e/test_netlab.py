"""The harness itself: the stand-in answers a raw "Register" across namespaces, index
names resolve through the per-namespace hosts file, the LAN segment routes, a lab leaves
nothing behind, also when its test fails, and virtual displays started at once by tests
side by side are each their own."""

import hashlib
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import xscreen  # noqa: E402
from netlab import Lab, group  # noqa: E402

DIGEST = "\x01" + hashlib.md5(b"pw").hexdigest()


def register_fields(user, group_name="g1", secret=DIGEST):
    return [group_name, user, secret, "1", "uniq", "", "3.4.0", "001b2c0d4e5f"]


class HarnessTest(unittest.TestCase):
    def test_register_across_namespaces_gets_configured_session_values(self):
        auth = {"heartbeat": "17", "user_message": "hi", "isp": "7", "routing": "1",
                "feature_level": "3", "max_pkt_rate": "200"}
        with Lab() as lab:
            svc = lab.start_service(
                groups={"g1": group("10.1.0.0/24", {"alice": {"password": "pw",
                                                               "ip": "10.1.0.5"}},
                                    auth=auth)},
                servers=["rs1"])
            c1 = lab.add_client("c1")
            peer = c1.raw_peer()
            rs1 = svc.server("rs1")
            self.assertEqual(rs1, ("198.18.0.11", 1800))
            peer.send(rs1, "R", "Register", register_fields("alice"))
            fields, dg, src = peer.expect("AuthResult", timeout=5)
            self.assertEqual(src, rs1)
            self.assertEqual(dg.kind, "R")
            self.assertEqual(fields, ["Success", "10.1.0.5", "255.255.255.0", "00", "17",
                                      "hi", "", "7", c1.ip, str(peer.addr[1]), "1", "3",
                                      "200"])
            rec = svc.wait_record(ev="rx", msg="Register", peer="%s:%d" % peer.addr)
            self.assertEqual(rec["fields"][1], "alice")
            svc.wait_record(ev="tx", kind="A", seq=rec["seq"])
            procs_before = list(lab.pids)
        self.assertEqual(lab.leftovers(), [])
        self.assertTrue(procs_before)
        self.assertFalse(os.path.exists(lab.workdir))

    def test_a_silent_resolver_and_a_black_hole_answer_nothing(self):
        with Lab() as lab:
            lab.start_service(groups={"g1": group("10.1.0.0/24", {"bob": "pw"})})
            lab.black_hole(netlab.BLACKHOLE_IP)
            c1 = lab.add_client("c1")
            dns = c1.silent_resolver()
            probe = ("import socket,sys,time\n"
                     "socket.setdefaulttimeout(2)\n"
                     "s=socket.socket(); t=time.monotonic()\n"
                     "try:\n  s.connect((sys.argv[1],80)); print('connected')\n"
                     "except socket.timeout: print('timed out %.1f' % (time.monotonic()-t))\n"
                     "except OSError as e: print('error', e)\n")
            r = c1.run(["python3", "-c", probe, netlab.BLACKHOLE_IP], timeout=10)
            self.assertRegex(r.stdout, r"^timed out (1\.9|2\.\d)")
            # The name is in no hosts file, so the look-up goes to the resolver and waits.
            r = c1.run(["timeout", "3", "getent", "ahostsv4", "index1.lanweave.example"],
                       check=False, timeout=10)
            self.assertEqual(r.returncode, 124, r.stdout)
            self.assertGreater(dns.queries, 0)
        self.assertEqual(lab.leftovers(), [])

    def test_index_names_resolve_to_the_service_inside_client_namespaces(self):
        with Lab(index_hosts={"idx.lan.test": "main", "idx2.lan.test": "backup"}) as lab:
            lab.start_service(groups={"g1": group("10.1.0.0/24", {"bob": "pw"})},
                              servers=["rs1", "rs2"])
            c1 = lab.add_client("c1")
            query = ("import socket,sys\n"
                     "for h in ('idx.lan.test','idx2.lan.test'):\n"
                     "  s=socket.create_connection((h,80),timeout=5)\n"
                     "  s.sendall(b'GET /group/client_group_ip.php?group_name=g1"
                     "&user_name=bob&passwd=' + sys.argv[1].encode('latin-1') +"
                     " b' HTTP/1.0\\nHost:' + h.encode() + b'\\n\\n')\n"
                     "  out=b''\n"
                     "  while True:\n"
                     "    d=s.recv(1000)\n"
                     "    if not d: break\n"
                     "    out+=d\n"
                     "  print(h, out.split(b'\\r\\n\\r\\n',1)[1].decode().strip())\n")
            r = c1.run([sys.executable, "-c", query, DIGEST], timeout=20)
            expect = "x;00;198.18.0.11;1800;198.18.0.12;1800;"
            self.assertEqual(r.stdout.split(),
                             ["idx.lan.test", expect, "idx2.lan.test", expect])
            hits = lab.service.records(ev="http")
            self.assertEqual([h["host"] for h in hits], ["idx.lan.test", "idx2.lan.test"])
            self.assertEqual(hits[0]["query"]["passwd"], DIGEST)

    def test_lan_clients_have_private_addresses_and_reach_the_underlay(self):
        with Lab() as lab:
            svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {"carol": "pw"})})
            c1 = lab.add_client("c1")
            c3 = lab.add_client("c3", lan="lan1")
            c4 = lab.add_client("c4", lan="lan1")
            self.assertEqual((c3.ip, c4.ip), ("192.168.77.1", "192.168.77.2"))
            out = c3.run(["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
            self.assertIn("192.168.77.1/24", out)
            peer3 = c3.raw_peer()
            peer3.send(svc.server("rs1"), "R", "Register", register_fields("carol"))
            fields, _, _ = peer3.expect("AuthResult")
            self.assertEqual(fields[8], "192.168.77.1")   # seen with its private address
            # Hosts on the LAN and on the underlay reach each other directly.
            peer1 = c1.raw_peer()
            peer4 = c4.raw_peer()
            for a, b in ((peer1, peer3), (peer3, peer4), (peer4, peer1)):
                a.send(b.addr, "U", "Ping", [a.addr[0]])
                self.assertEqual(b.expect("Ping")[0], [a.addr[0]])

    def test_members_on_two_servers_are_introduced_and_relayed_from_their_own_server(self):
        with Lab() as lab:
            svc = lab.start_service(
                groups={"g1": group("10.1.0.0/24", {"alice": "pw",
                                                    "bob": {"password": "pw",
                                                            "servers": ["rs2"]}},
                                    servers=["rs1"])},
                servers=["rs1", "rs2"])
            rs1, rs2 = svc.server("rs1"), svc.server("rs2")
            a = lab.add_client("c1").raw_peer()
            b = lab.add_client("c2").raw_peer()
            a.send(rs1, "R", "Register", register_fields("alice"))
            fa = a.expect("AuthResult")[0]
            b.send(rs2, "R", "Register", register_fields("bob"))
            fb = b.expect("AuthResult")[0]
            a.send(rs1, "R", "IntroduceReqByIP",
                   ["g1", "alice", fb[1], "", "%s:%d" % rs1, "nocrypt", "3.4.0", ""])
            req, _, src = b.expect("ContactReq")
            self.assertEqual((req[0], req[2], src), ("alice", a.addr[0], rs2))
            b.send(rs2, "R", "ContactAck",
                   ["g1", "bob", "alice", "OK", "", "%s:%d" % rs2, "nocrypt", "3.4.0", ""])
            ack, _, src = a.expect("IntroduceAck")
            self.assertEqual((ack[:4], ack[6], src),
                             (["bob", fb[1], b.addr[0], str(b.addr[1])], "%s:%d" % rs2, rs1))
            packet = netlab.lanwire.data_packet("alice", b"\x00\x00" + bytes(58))
            a.send(rs2, "U", "DataMsg", ["g1", "alice", fb[1]], raw_tail=packet[:-1])
            dg, src = b.expect_kind("D")
            self.assertEqual((dg.raw, src), (packet, rs2))
            self.assertEqual(svc.messages("IntroduceAck", ev="tx")[0][0], "bob")
            self.assertNotEqual(fa[1], fb[1])

    def test_cleanup_after_a_failing_test_removes_everything(self):
        lab = None
        with self.assertRaises(ZeroDivisionError):
            with Lab() as lab:
                lab.start_service(groups={})
                c1 = lab.add_client("c1")
                c1.spawn(["sleep", "600"], name="sleeper")
                c1.spawn(["sh", "-c", "trap '' INT TERM; sleep 600"], name="stubborn")
                c1.raw_peer()
                self.assertTrue(os.path.isdir("/etc/netns/" + c1.ns))
                1 / 0
        self.assertEqual(lab.leftovers(), [])

    def test_stale_namespaces_of_dead_runs_are_swept(self):
        dead = 2 ** 22 + 7   # above the default pid_max: never a live process
        ns = "lw%dabc-c1" % dead
        netlab.sh(["ip", "netns", "add", ns])
        os.makedirs("/etc/netns/" + ns, exist_ok=True)
        try:
            netlab.sweep_stale()
            listed = netlab.sh(["ip", "netns", "list"]).stdout
            self.assertNotIn(ns, listed)
            self.assertFalse(os.path.exists("/etc/netns/" + ns))
        finally:
            netlab.sh(["ip", "netns", "del", ns], check=False)

    def test_virtual_displays_started_at_once_are_each_their_own(self):
        # Tests run side by side: two screens started at the same moment see the same
        # number free, and the one whose server loses must not use the other's display.
        why = xscreen.available()
        if why:
            self.skipTest(why)
        rounds = 4
        with Lab() as lab:
            hosts = [lab.add_client("c1"), lab.add_client("c2")]
            for _ in range(rounds):
                screens, errors = [None, None], []
                start = threading.Barrier(2)

                def make(i):
                    start.wait(timeout=10)
                    try:
                        screens[i] = xscreen.XScreen(hosts[i])
                    except Exception as e:   # noqa: BLE001  (reported below)
                        errors.append(e)
                threads = [threading.Thread(target=make, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=60)
                self.assertEqual(errors, [])
                numbers = [s.number for s in screens]
                self.assertNotEqual(numbers[0], numbers[1])
                self.assertEqual([s.proc.alive() for s in screens], [True, True], numbers)
                for s in screens:
                    s.close()
                    s.proc.stop()
        self.assertEqual(lab.leftovers(), [])


if __name__ == "__main__":
    netlab.main()
