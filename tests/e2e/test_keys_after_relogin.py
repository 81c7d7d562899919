"""Two encrypting members after a server restart on a quiet network. The stand-in sends
alice "ServerQuit"; she logs in again and forgets bob. Nothing is sent for 8 s, so bob's
upkeep Hello reaches her before any frame of hers and makes his node. Then alice pings bob.
The pair has to agree a key again at once: the first echo reply comes within 10 s, every
data packet one member sends straight to the other after the agreement is enciphered
("E"), and so is every frame of alice's since her login, as the Hello began the agreement
before her first frame. Three rounds in one lab.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)  <-- direct -->  P-c2 bob 10.1.0.6 (198.18.1.2)

Each client namespace has nftables counters for the data packets it sends straight to the
other member, all of them and the enciphered ones. Alice's namespace also counts the Hellos
that come from bob and every frame she sends at all, direct or relayed.

The order the fault needs is checked, not assumed: in each quiet pause Hellos from bob
arrived, alice sent no frame, and her output shows his node made from his Hello.
"""

import json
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
# Bob's upkeep Hello to a reachable member goes out on every 5 s tick (4 s since the last is
# less than a tick, so no tick is skipped), so one reaches alice within a tick of her login;
# the quiet pause waits for it that long, and what a busy machine adds to one tick.
BOB_EXTRA = ENCRYPT + "heartBeatToPeersTxInterval=4000\n"
UPKEEP_TICK_S = 5
TICK_SLACK_S = 10
FIRST_REPLY_S = 10
ROUNDS = 3
SUCCEED = "crypt paras negotioation succeed"


def _hex(text):
    return "0x" + text.encode("latin-1").hex()


class Counters:
    """nftables counters in one client's namespace, about the datagrams it exchanges with
    the other member at peer_ip (a data packet is "STUN;<seq>;D;" then sender ";" mark)."""

    TABLE = "lwkeys"

    def __init__(self, host, user, peer_ip):
        self.host = host
        data = "ip protocol udp @th,176,24 %s" % _hex(";D;")       # payload bytes 14-16
        sealed = "@th,200,%d %s" % (8 * len(user + ";E;"), _hex(user + ";E;"))
        rules = [
            "ip daddr %s %s counter name direct_data" % (peer_ip, data),
            "ip daddr %s %s %s counter name direct_enciphered" % (peer_ip, data, sealed),
            "%s counter name frames_out" % data,
            "ip protocol udp @th,200,64 %s counter name frames_out" % _hex("DataMsg;"),
        ]
        hello = "ip saddr %s ip protocol udp @th,200,48 %s counter name hellos_in" % (
            peer_ip, _hex("Hello;"))
        host.run(["nft", "-f", "-"], input=(
            "table ip %s {\n" % self.TABLE
            + "".join(" counter %s {}\n" % n for n in
                      ("direct_data", "direct_enciphered", "frames_out", "hellos_in"))
            + " chain out {\n  type filter hook output priority 0; policy accept;\n"
            + "".join("  %s\n" % r for r in rules) + " }\n"
            + " chain in {\n  type filter hook input priority 0; policy accept;\n"
            + "  %s\n }\n}\n" % hello))

    def read(self):
        r = self.host.run(["nft", "-j", "list", "counters", "table", "ip", self.TABLE])
        return {c["counter"]["name"]: c["counter"]["packets"]
                for c in json.loads(r.stdout)["nftables"] if "counter" in c}

    def reset(self):
        self.host.run(["nft", "reset", "counters", "table", "ip", self.TABLE])


def ping_first_reply(host, vip, deadline_s):
    """Pings every 0.5 s until the first echo reply or deadline_s; (CompletedProcess, s)."""
    start = time.monotonic()
    r = host.run(["ping", "-n", "-c", "1", "-i", "0.5", "-w", str(deadline_s), vip],
                 timeout=deadline_s + 5, check=False)
    return r, time.monotonic() - start


def made_from_hello(segment, user):
    """Whether the first node made for user in segment (a client's output) was made from
    his Hello, with no frame of the client handled before it."""
    made_line = "enter CreateNewStunNode username:%s\n" % user
    made = segment.find(made_line)
    hello = re.search(r'RX Hello from: "%s\(.*\n(?:.*\n){0,3}?%s' % (re.escape(user), re.escape(made_line)),
                      segment)
    frame = segment.find("local cache!")
    return made >= 0 and hello is not None and hello.end() == made + len(made_line) and not 0 <= frame < made


class KeysAfterReloginTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_member_heard_before_she_sends_agrees_a_key_again_at_once(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ENCRYPT)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=BOB_EXTRA)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
            alice = Counters(c1, "alice", c2.ip)
            bob = Counters(c2, "bob", c1.ip)

            def tails():
                return "\nalice:\n%s\nbob:\n%s" % (p1.output()[-4000:], p2.output()[-2500:])

            # Before any restart: the first introduction agrees a key and the pings pass.
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + tails())
            self.assertTrue(netlab.wait_for(lambda: SUCCEED in p1.output(), 10), tails())

            def logins():
                return svc.records(ev="tx", msg="AuthResult",
                                   peer=lambda p: p.startswith(c1.ip + ":"))

            for n in range(1, ROUNDS + 1):
                with self.subTest(round=n):
                    before = len(logins())
                    agreed = p1.output().count(SUCCEED)
                    svc.server_quit("alice")
                    svc.wait_record(timeout=30, count=before + 1, ev="tx", msg="AuthResult",
                                    peer=lambda p: p.startswith(c1.ip + ":"))
                    self.assertEqual("Success", logins()[before]["fields"][0])
                    alice.reset()
                    bob.reset()

                    # The quiet pause: bob's Hello arrives, alice sends no frame, and his
                    # node at alice is made from that Hello.
                    def since_login():
                        out = p1.output()
                        return out[out.rfind("AuthResult=Success"):]
                    netlab.wait_for(lambda: alice.read()["hellos_in"] > 0 and made_from_hello(since_login(), "bob"),
                                    UPKEEP_TICK_S + TICK_SLACK_S, step=0.5)
                    quiet = alice.read()
                    self.assertGreater(quiet["hellos_in"], 0, quiet)
                    self.assertEqual(0, quiet["frames_out"], quiet)
                    segment = since_login()
                    self.assertTrue(made_from_hello(segment, "bob"), segment[-4000:])

                    alice.reset()
                    bob.reset()
                    r, took = ping_first_reply(c1, BOB, FIRST_REPLY_S)
                    until_reply = alice.read()
                    self.assertEqual(0, r.returncode, "no echo reply within %d s; alice's direct "
                                     "data packets %s%s" % (FIRST_REPLY_S, until_reply, tails()))
                    self.assertTrue(netlab.wait_for(lambda: p1.output().count(SUCCEED) > agreed, 10),
                                    "no key agreed" + tails())
                    # The Hello that made bob's node started the agreement, so not even
                    # alice's first frames went out plain, directly or relayed.
                    self.assertEqual(until_reply["direct_data"], until_reply["direct_enciphered"],
                                     until_reply)
                    relayed = svc.records(ev="tx", kind="D", sender="alice",
                                          t=lambda t: t > logins()[before]["t"])
                    self.assertEqual(set(), {d.get("mark") for d in relayed} - {"E"}, relayed[:3])

                    # After the agreement every direct data packet is enciphered, both ways.
                    alice.reset()
                    bob.reset()
                    for host, vip in ((c1, BOB), (c2, ALICE)):
                        r = host.run(["ping", "-n", "-c", "4", "-i", "0.3", "-W", "2", "-w", "8", vip],
                                     timeout=15, check=False)
                        self.assertEqual(0, r.returncode, r.stdout + tails())
                    sent = {"alice": alice.read(), "bob": bob.read()}
                    print("round %d: first reply after %.1f s; before it alice sent %d direct "
                          "data packets, %d enciphered; after the agreement %s"
                          % (n, took, until_reply["direct_data"], until_reply["direct_enciphered"],
                             {u: (c["direct_enciphered"], c["direct_data"]) for u, c in sent.items()}))
                    for user, c in sent.items():
                        self.assertGreater(c["direct_data"], 0, (user, sent))
                        self.assertEqual(c["direct_data"], c["direct_enciphered"], (user, sent))


if __name__ == "__main__":
    netlab.main()
