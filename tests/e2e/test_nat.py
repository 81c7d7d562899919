"""Real NAT in the lab: each client behind a masquerading router of its own (nftables).
With a port-preserving mapping the hellos of both sides open the way and frames go
directly; with a mapping that gives each destination a new port ("masquerade random") the
direct path never answers, the path test chooses a server path, and pings still work.
Then a peer behind a fixed port forward that its own datagrams do not leave from: it is
sent to at the forward and heard from where its router maps it out, and a third host
(P-c3, on the underlay) that names it in a data packet does not become one of its sources.
Last, both on one LAN behind that router, which hairpins the forward: alice still sends to
the forward, and bob, who sees her LAN address, is heard from his own LAN address; and
aaron, mapped too but on the underlay (P-c3), who lists that very LAN endpoint as his own,
does not take bob's acknowledgements from him.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-r-n1 198.18.3.1 (NAT)                 P-r-n2 198.18.3.2 (NAT, or the fixed mappings)
      |  192.168.81.0/24                       |  192.168.82.0/24
    P-n1 alice 10.1.0.5                     P-n2 bob 10.1.0.6
    (or P-c1 alice 198.18.1.1 on the underlay)

    one LAN:  P-r-l1 198.18.3.1 (NAT for alice; bob's fixed mappings; hairpin FORWARD -> bob)
                |  192.168.81.0/24
              P-n1 alice .1  --  P-n2 bob .2
    P-c3 aaron 198.18.1.1 (eth0 lists 192.168.81.2 first; mapped to his own UDP port)
"""

import os
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402
from test_paths import wait_path_result  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
AARON = "10.1.0.7"
ENCRYPT = "enable_encrypt=1\n"
# Bob's router forwards datagrams to FORWARD on to bob's UDP_PORT and sends his own out
# from OUT.
UDP_PORT, FORWARD, OUT = 19800, 29800, 39800
DATA_HEAD = "STUN;000000000;D"


def count_data_packets(host, private_ip, hook="forward", iif=None):
    """Named nftables counters in host (bob's router, or with hook "output" bob himself) of
    the data packets that pass its hook (with iif, only those that came in there), by
    sender and mark: a2b_P, a2b_E (alice's, to bob) and b2a_P, b2a_E (bob's). The mark
    follows "STUN;000000000;D;" and the sender's name and ";". Frames the server relays to
    bob pass his router too."""
    head = "0x" + DATA_HEAD.encode().hex()

    def rule(direction, match, mark_byte, mark):
        return ("  %s @th,64,128 %s @th,%d,8 0x%02x counter name %s_%s\n"
                % (match, head, 64 + 8 * mark_byte, ord(mark), direction, mark))
    came = 'iifname "%s" ' % iif if iif else ""
    to_bob = came + "ip daddr %s udp dport %d" % (private_ip, UDP_PORT)
    from_bob = came + "ip saddr %s udp sport %d" % (private_ip, UDP_PORT)
    text = "table ip count {\n"
    for name in ("a2b_P", "a2b_E", "b2a_P", "b2a_E"):
        text += " counter %s {}\n" % name
    text += " chain passing {\n  type filter hook %s priority 0; policy accept;\n" % hook
    for mark in "PE":
        text += rule("a2b", to_bob, len(DATA_HEAD) + len(";alice;"), mark)
        text += rule("b2a", from_bob, len(DATA_HEAD) + len(";bob;"), mark)
    host.run(["nft", "-f", "-"], input=text + " }\n}\n")

    def read():
        out = host.run(["nft", "list", "counters", "table", "ip", "count"]).stdout
        return {m.group(1): int(m.group(2))
                for m in re.finditer(r"counter (\w+) \{\s*packets (\d+)", out)}
    return read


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

            m = wait_path_result(p1, "bob")
            direct, own = int(m.group(2)), int(m.group(3))
            self.assertEqual(65535, direct, "the direct path answered through a randomising NAT")
            self.assertLess(own, 65535)
            self.assertNotIn("RX Hello from: \"bob", p1.output())

            relayed = len(svc.records(ev="rx", msg="DataMsg"))
            r = pair.ping(n1, BOB, count=3)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertGreater(len(svc.records(ev="rx", msg="DataMsg")), relayed)

    def mapped_pair(self, lab, same_lan=False, extra_users=None):
        """Alice on the underlay (c1) and bob behind a router with fixed port mappings (n2),
        or with same_lan both behind that router (n1, n2: it hairpins the forward), both
        logged in and alice's pings to bob answered; returns the service, the hosts, the
        clients and the reader of the counters of the data packets that pass the router
        (with same_lan: alice's that it hairpins, and bob's as he sends them). The group
        has extra_users too (pair.service's)."""
        svc = pair.service(lab, feature_level="3", extra_users=extra_users)
        if same_lan:
            c1, n2 = lab.add_mapped_lan("l1", "n1", "n2", UDP_PORT, FORWARD, OUT)
            at_router = count_data_packets(n2.router, n2.ip, iif="lan0")
            at_bob = count_data_packets(n2, n2.ip, "output")

            def packets():
                return dict(at_router(), **{k: v for k, v in at_bob().items() if k.startswith("b2a")})
        else:
            c1 = lab.add_client("c1")
            n2 = lab.add_mapped_client("n2", UDP_PORT, FORWARD, OUT)
            packets = count_data_packets(n2.router, n2.ip)
        p1 = c1.spawn([self.pelto, pair.settings(lab, "alice", 0, ENCRYPT + "heartBeatTxInterval=500\n")],
                      name="alice")
        p2 = n2.spawn([self.pelto, pair.settings(lab, "bob", 0, ENCRYPT + "MappingPort=%d\n" % FORWARD)],
                      name="bob")
        self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
        self.assertTrue(pair.wait_vip(n2, BOB), p2.output()[-3000:])
        # The server sees bob where his router maps him out, not at the forward.
        self.assertTrue(svc.records(ev="rx", msg="Register", peer="%s:%d" % (n2.public_ip, OUT)))
        r = pair.ping_until(c1, BOB)
        self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:] + p2.output()[-3000:])
        return svc, c1, p1, n2, p2, packets

    def counted_pings(self, packets, pings, procs):
        """Three pings for each (host, vip), every one answered; returns how many data
        packets of each of the router's counters passed meanwhile."""
        before = packets()
        for host, vip in pings:
            r = pair.ping(host, vip, count=3)
            self.assertEqual(0, r.returncode, r.stdout + "".join(p.output()[-3000:] for p in procs))
        after = packets()
        return {k: after[k] - before.get(k, 0) for k in after}

    def direct_path_chosen(self, p1):
        """Alice's first path-test result for bob: the direct path answered and won."""
        m = wait_path_result(p1, "bob")
        self.assertLess(int(m.group(2)), 65535, "the direct path to bob never answered")
        self.assertLessEqual(int(m.group(2)), int(m.group(3)))

    def enciphered_pings(self, svc, packets, alice, bob, procs):
        """Pings both ways answered with keys agreed both ways: each side deciphers what the
        other enciphered, and every data packet, direct or relayed, is enciphered. Returns
        the counters' moves."""
        relayed = len(svc.records(ev="tx", kind="D"))
        moved = self.counted_pings(packets, ((alice, BOB), (bob, ALICE)), procs)
        self.assertEqual(0, moved["a2b_P"] + moved["b2a_P"], moved)
        marks = [d.get("mark") for d in svc.records(ev="tx", kind="D")[relayed:]]
        self.assertEqual([], [mk for mk in marks if mk != "E"], marks)
        for p in procs:
            self.assertNotIn("Decrypt failed", p.output())
        return moved

    def alice_drops_bob_when_he_stops(self, svc, p1, p2):
        """Bob stops cleanly and alice's next heartbeat lists him no more. The stand-in
        tells no one of a member's quit: only bob's own "UserQuit" can do that."""
        p2.signal(signal.SIGINT)
        self.assertEqual(0, p2.wait(10))
        p1.wait_output("KickOut [g1 : bob]", timeout=10)
        beats = len(svc.records(ev="rx", msg="HearBeat"))
        self.assertTrue(svc.wait_record(ev="rx", msg="HearBeat", count=beats + 1, timeout=15))
        self.assertNotIn("bob:", svc.records(ev="rx", msg="HearBeat")[-1]["fields"][3])

    def test_peer_behind_a_fixed_port_forward_is_heard_where_its_router_maps_it_out(self):
        with Lab() as lab:
            svc, c1, p1, n2, p2, packets = self.mapped_pair(lab)
            # Alice's probes go to the forward; bob's answers, from his router's other port,
            # count: the direct path is measured and chosen.
            self.direct_path_chosen(p1)
            moved = self.enciphered_pings(svc, packets, c1, n2, (p1, p2))
            self.assertGreaterEqual(moved["a2b_E"], 3, moved)   # alice's frames go direct
            # Bob's "UserQuit" reaches alice only directly, from his router's other port.
            self.alice_drops_bob_when_he_stops(svc, p1, p2)

    def test_peer_behind_a_port_forward_on_the_same_lan_is_heard_from_his_lan_address(self):
        # Alice reaches bob through his forward, which their router hairpins with her LAN
        # address kept; so bob answers her across the LAN from his LAN address, which is
        # neither his forward's host nor where the server saw him, but one his introduction
        # lists.
        with Lab() as lab:
            svc, n1, p1, n2, p2, packets = self.mapped_pair(lab, same_lan=True)
            self.direct_path_chosen(p1)
            alices_relayed = {"ev": "rx", "msg": "DataMsg", "fields": lambda f: f[1] == "alice"}
            relayed = len(svc.records(**alices_relayed))
            moved = self.enciphered_pings(svc, packets, n1, n2, (p1, p2))
            # Her requests and her replies pass the hairpin; his cross the LAN.
            self.assertGreaterEqual(moved["a2b_E"], 6, moved)
            self.assertGreaterEqual(moved["b2a_E"], 3, moved)
            self.assertEqual(relayed, len(svc.records(**alices_relayed)), "alice's frames were relayed")
            # His "UserQuit" comes from his LAN address too.
            self.alice_drops_bob_when_he_stops(svc, p1, p2)

    def test_peer_at_the_same_private_endpoint_on_another_lan_does_not_take_the_lan_members_acknowledgements(self):
        # Private endpoints repeat from LAN to LAN: aaron, mapped like bob but outside their
        # router, lists bob's LAN endpoint as his own, and sorts before him. Bob answers
        # alice from there, so his acknowledgements of what she sends to his forward must
        # still be his: else each of her reliable messages to him runs out its resends, he
        # is taken for lost and her frames to him go through the server.
        with Lab() as lab:
            svc, n1, p1, n2, p2, packets = self.mapped_pair(
                lab, same_lan=True, extra_users={"aaron": {"password": "pw", "ip": AARON}})
            self.enciphered_pings(svc, packets, n1, n2, (p1, p2))
            c3 = lab.add_client("c3", listed_first=n2.ip)
            p3 = c3.spawn([self.pelto, pair.settings(lab, "aaron", 0, ENCRYPT + "MappingPort=%d\n" % UDP_PORT)],
                          name="aaron")
            procs = (p1, p2, p3)
            self.assertTrue(pair.wait_vip(c3, AARON), p3.output()[-3000:])
            # He talks from the underlay, but the list he gives names bob's LAN endpoint.
            self.assertTrue(svc.records(ev="rx", msg="Register", peer="%s:%d" % (c3.ip, UDP_PORT)))
            r = pair.ping_until(n1, AARON)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:] + p3.output()[-3000:])
            intro = svc.wait_record(ev="tx", msg="IntroduceAck", fields=lambda f: f[0] == "aaron")
            self.assertEqual([c3.ip, str(UDP_PORT), "%d,%s," % (UDP_PORT, n2.ip)], intro["fields"][2:5])

            # Five rounds of four heartbeats (5 s each) of idle time and then pings: the idle
            # stretches let alice's upkeep Hellos to bob go out, and the resends of an
            # unanswered one run out (about 15 s).
            alices_beats = {"ev": "rx", "msg": "HearBeat", "fields": lambda f: f[1] == "alice"}
            alices_relayed = {"ev": "rx", "msg": "DataMsg", "fields": lambda f: f[1] == "alice"}
            beats = len(svc.records(**alices_beats))
            since = len(p1.output())
            rounds = []
            for _ in range(5):
                svc.wait_record(count=len(svc.records(**alices_beats)) + 4, timeout=30, **alices_beats)
                relayed = len(svc.records(**alices_relayed))
                rounds.append((self.counted_pings(packets, ((n1, BOB),), procs),
                               len(svc.records(**alices_relayed)) - relayed))
            out = p1.output()[since:]
            self.assertGreaterEqual(out.count("Now send hello message to %s/%d\n" % (n2.public_ip, FORWARD)), 2,
                                    "no upkeep Hellos to bob")
            # (Her answers to his first Hellos go to his LAN address at his mapping port,
            # where nothing listens: those fail by design and are not among these.)
            bobs = {"Message send to %s:%d failed" % at for at in ((n2.public_ip, FORWARD), (n2.ip, UDP_PORT))}
            self.assertEqual([], [line for line in out.splitlines() if line in bobs])
            lists = [b["fields"][3] for b in svc.records(**alices_beats)[beats:]]
            self.assertEqual([], [peers for peers in lists if "bob:1|" not in peers], lists)
            for moved, relayed in rounds:
                self.assertGreaterEqual(moved["a2b_E"], 3, moved)
                self.assertEqual(0, relayed, "alice's frames were relayed")
            r = pair.ping(n1, AARON)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:] + p3.output()[-3000:])

    def test_host_that_names_a_mapped_peer_in_a_data_packet_cannot_make_him_quit(self):
        # Bob's datagrams may come from somewhere else than where he is sent to, but not
        # from anywhere: one plain data packet carrying his name proves nothing about its
        # sender, so it must not make its source one of bob's.
        with Lab() as lab:
            svc, c1, p1, _, p2, packets = self.mapped_pair(lab)
            alices_beats = {"ev": "rx", "msg": "HearBeat", "fields": lambda f: f[1] == "alice"}

            def pings_go_direct():
                relayed = len(svc.records(ev="rx", msg="DataMsg"))
                moved = self.counted_pings(packets, ((c1, BOB),), (p1, p2))
                self.assertGreaterEqual(moved["a2b_E"], 3, moved)
                self.assertEqual(relayed, len(svc.records(ev="rx", msg="DataMsg")), "alice's frames were relayed")
            pings_go_direct()
            svc.wait_record(count=len(svc.records(**alices_beats)) + 1, timeout=20, **alices_beats)
            self.assertIn("bob:", svc.records(**alices_beats)[-1]["fields"][3])

            # A host on the public side that is neither bob nor his router; it even sends
            # from the port that bob's router maps him out from, so only its address differs.
            reg = svc.wait_record(ev="rx", msg="Register",
                                  peer=lambda p: p is not None and p.startswith(c1.ip + ":"))
            alice_at = (c1.ip, int(reg["peer"].rsplit(":", 1)[1]))
            c3 = lab.add_client("c3")
            forger = c3.raw_peer(port=OUT)
            since = len(p1.output())
            self.assertNotIn("UserQuit, username[bob]", p1.output())
            # A frame that no host takes (all-zero addresses).
            forger.sock.sendto(netlab.lanwire.data_packet("bob", bytes(60)), alice_at)
            p1.wait_output("RecvData ip=%s port=%d len=" % (c3.ip, OUT), timeout=10)
            seq = forger.seq.next()
            quit_ = netlab.lanwire.frame(seq, "R", netlab.lanwire.build_body("UserQuit", ["bob"]))
            for _ in range(5):   # resent as a reliable message is, until acknowledged
                forger.sock.sendto(quit_, alice_at)
                try:
                    forger.expect_match(lambda dg: dg.kind == "A" and dg.seq == seq, 1.0, "acknowledgement")
                    break
                except netlab.ServiceError:
                    pass
            p1.wait_output("UserQuit, username[bob]", timeout=10)

            beats = len(svc.records(**alices_beats))
            svc.wait_record(count=beats + 2, timeout=20, **alices_beats)
            self.assertNotIn("KickOut [g1 : bob]", p1.output()[since:])
            lists = [b["fields"][3] for b in svc.records(**alices_beats)[beats:]]
            self.assertEqual([], [peers for peers in lists if "bob:" not in peers], lists)
            pings_go_direct()


if __name__ == "__main__":
    netlab.main()
