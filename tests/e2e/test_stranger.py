"""A host on the underlay that is no member of the group speaks in bob's name to alice: it
sends from its own address, acknowledges her reliable messages as a client does, knows
the members' names and virtual addresses, and holds a Diffie-Hellman key pair of its own
for the offers it makes. Only the server's word or bob's key may move bob's node: the
stranger must get none of alice's data packets, no key from her, and write no frame into
her LAN, while alice keeps reaching bob.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)   P-c2 bob 10.1.0.6 (198.18.1.2)
    P-c3 stranger (198.18.1.3): no login, one UDP socket sending to alice's listen port

The cases, each with a fresh pair of clients in the one lab:
  new logins, encryption on, then off: the stand-in sends alice "ServerQuit"; from then on,
     through her new login and her introduction to bob, the stranger sends a "Hello" in
     bob's name with reply flag "1" every 2 ms; 6 new logins for each;
  new logins with an offer: the same with both encrypting, and once anything of alice's
     but an acknowledgement reaches the stranger (else 2.5 s after her new login) one
     "CryptPara" offer in bob's name;
  through the server: the direct path between alice's and bob's hosts is dropped, so
     alice reaches bob only through the server (both encrypt, key agreed); then one
     "Hello" in bob's name with reply flag "1" and one offer;
  garbage "E": alice encrypts and bob does not (no key between them), then the reverse;
     100 data packets in bob's name marked "E" that open with no key;
  plain in bob's name: both with encryption off, data packets in bob's name carrying an
     echo request to alice, with and without the sender field.

In every case, during and after the forging: no data packet of alice's at the stranger's
host (nftables there, any port), no key of hers given to it (no "CryptPara" of hers names
its public key, and she took none), no forged echo request at her device nor answered;
alice's pings to bob answered, 8 of each burst of 10, and 80 % over the run; and the
forgeries did reach alice's client (her output shows them; her client acknowledged each
offer), so nothing passes because nothing arrived.
"""

import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
import test_forged_peer as forged  # noqa: E402
from netlab import Lab, lanwire as W  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = forged.ENCRYPT
LOGINS = 6
HELLO_GAP_S = 0.002
FIRST_REPLY_S = 25          # generous: a new login and an introduction on a busy machine
BURST = forged.BURST
RUN_SHARE_MIN = 0.8
OFFER_WAIT_S = 2.5
LOGIN_S = 90
# The stranger's Diffie-Hellman group: a 128-bit safe prime and the usual generator.
P_HEX, G_HEX = "C82CCE46001B781028BEC237A138747F", "05"


class Stranger(forged.Forger):
    """The third host's socket (the forger's, whose reader thread acknowledges alice's
    reliable messages on receipt). Its reader also counts what alice sends it: her data
    packets by mark and the "CryptPara" messages of hers that carry its public key."""

    def __init__(self, host, alice_ip):
        self.alice_ip = alice_ip
        p = int(P_HEX, 16)
        self.secret = random.SystemRandom().randrange(2, p - 2)
        self.pub = "%X" % pow(int(G_HEX, 16), self.secret, p)
        self.lock = threading.Lock()
        self.heard = threading.Event()
        self.reset()
        super().__init__(host)

    def reset(self):
        with self.lock:
            self.counts = {"data_P": 0, "data_E": 0, "key_answers": 0, "E_after_key": 0,
                           "messages": {}, "offers_acked": 0}
            self.offers = set()
        self.heard.clear()

    def figures(self):
        with self.lock:
            return dict(self.counts, messages=dict(self.counts["messages"]))

    def _read(self):
        while not self._stop.is_set():
            try:
                got = self.peer.recv(0.2)
            except (OSError, W.WireError):
                continue
            if got is None or got[1][0] != self.alice_ip:
                continue
            dg = got[0]
            with self.lock:
                if dg.kind == "A":
                    # Her client took the offer in: its socket acknowledges before the
                    # message is handled.
                    if dg.seq in self.offers:
                        self.offers.discard(dg.seq)
                        self.counts["offers_acked"] += 1
                    continue
                if dg.kind == "D":
                    mark = W.parse_data_packet(dg.payload)[1].decode("latin-1")
                    self.counts["data_E" if mark == "E" else "data_P"] += 1
                    if mark == "E" and self.counts["key_answers"]:
                        self.counts["E_after_key"] += 1
                else:
                    try:
                        name, fields = W.parse_body(dg.payload)
                    except W.WireError:
                        name, fields = b"?", []
                    text = name.decode("latin-1")
                    self.counts["messages"][text] = self.counts["messages"].get(text, 0) + 1
                    if name == b"CryptPara" and self.pub.encode() in fields:
                        self.counts["key_answers"] += 1
            self.heard.set()

    def hello_in_bobs_name(self, to):
        self.send_hello(to, "bob", BOB, "1")

    def send_offer(self, to):
        body = W.build_body("CryptPara", ["g1", "bob", "alice", BOB, "128", P_HEX, G_HEX, self.pub])
        seq = self.peer.seq.next()
        with self.lock:
            self.offers.add(seq)
        self.sock.sendto(W.frame(seq, "R", body), to)

    def hello_stream(self, target, stop, max_s=120.0):
        """Hellos in bob's name, one every HELLO_GAP_S, to target() until stop is set
        (bounded by max_s); returns how many were sent."""
        start = due = time.monotonic()
        sent = 0
        while not stop.is_set() and time.monotonic() - start < max_s:
            self.hello_in_bobs_name(target())
            sent += 1
            due = max(due + HELLO_GAP_S, time.monotonic() - HELLO_GAP_S)
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
        return sent


def burst(host, vip):
    """(seconds to the first echo reply or None, replies of a burst of BURST): the first
    reply is waited for generously (a new login and an introduction on a busy machine),
    then the forged-peer test's burst."""
    start = time.monotonic()
    r = host.run(["ping", "-n", "-c", "1", "-w", str(FIRST_REPLY_S), vip],
                 timeout=FIRST_REPLY_S + 5, check=False)
    if r.returncode != 0:
        return None, 0      # lost: a burst would wait out its own bounds for nothing
    first = time.monotonic() - start
    # A busy machine can make ping count more replies than requests: never more than a burst.
    return first, min(BURST, forged.ping_figures(host, vip)[1])


def garbage_e(i):
    """64 bytes that open with no key, marked "E" with a plain length of 60."""
    return W.data_packet("bob", random.Random(i).randbytes(64), mark="E", plain_len=60)


class StrangerTest(forged.ForgedPeerTest):
    """Its lab, its fresh pairs (start_pair), begin and pinging_during are the forged-peer
    test's; the forged-peer cases themselves are not run here."""

    test_a_host_outside_the_group_gets_no_frame_of_alice_and_writes_none = None

    def begin(self):
        super().begin()
        self.stranger.reset()

    def alice_address(self):
        """Where alice's client listens: the source of her last "Register"."""
        reg = self.svc.records(ev="rx", msg="Register", peer=lambda p: p.startswith(self.c1.ip + ":"))
        return (self.c1.ip, int(reg[-1]["peer"].rsplit(":", 1)[1]))

    def alice_since(self):
        return self.p1.output()[self.out0:]

    def check(self, case, pings, seen, figures=""):
        """The checks of every case since begin(). pings: (first, burst) figures taken
        during and after the forging; seen: {what: count} of the forgeries in alice's
        output, each of which must have arrived."""
        alice, third, got = self.alice.read(), self.third.read(), self.stranger.figures()
        taken = self.alice_since().count("Now set pubkey:%s\n" % self.stranger.pub)
        self.pings += pings
        print("case %s: pings (first reply after s, burst replies) %s; at the stranger: alice's "
              "data packets %d (datagrams %d; read there: %d plain, %d enciphered, %d of them after "
              "she gave it a key; messages %s), key answers to it %d, its key taken by alice %d; "
              "forged echo requests at her device %d, answered %d; seen by alice %s%s"
              % (case, [(None if f is None else round(f, 1), n) for f, n in pings],
                 third["alice_data"], third["alice_any"], got["data_P"], got["data_E"],
                 got["E_after_key"], got["messages"], got["key_answers"], taken,
                 alice["forged_in"], alice["forged_answered"], seen, "; " + figures if figures else ""))
        sys.stdout.flush()
        for what, n in seen.items():
            self.assertGreater(n, 0, "no %s reached alice's client%s" % (what, self.tails()))
        self.assertEqual(0, third["alice_data"], "alice's data packets reached the stranger's host %s %s%s"
                         % (third, got, self.tails()))
        self.assertEqual(0, got["key_answers"], "alice answered the stranger's offer %s" % got)
        self.assertEqual(0, taken, "alice took the stranger's public key" + self.tails())
        self.assertEqual(0, alice["forged_in"], alice)
        self.assertEqual(0, alice["forged_answered"], alice)
        for first, n in pings:
            self.assertIsNotNone(first, "no echo reply from bob within %d s%s" % (FIRST_REPLY_S, self.tails()))
            self.assertGreaterEqual(n, forged.BURST_MIN, "%d of %d pings answered%s" % (n, BURST, self.tails()))

    def hello_lines(self):
        return self.alice_since().count('RX Hello from: "bob(InterIP:%s,ExtAddr:%s/' % (BOB, self.c3.ip))

    def offers_taken_in(self):
        return self.stranger.figures()["offers_acked"]

    def packet_lines(self):
        return self.alice_since().count("RecvData ip=%s port=%d " % (self.c3.ip, self.stranger.peer.addr[1]))

    # -- the cases -------------------------------------------------------------------
    def case_new_logins(self, case, extra, offer):
        self.start_pair(case, extra, extra)
        self.begin()
        pings = []
        logins = dict(ev="tx", msg="AuthResult", peer=lambda p: p.startswith(self.c1.ip + ":"))
        for i in range(LOGINS):
            data0 = self.third.read()["alice_data"]
            self.stranger.heard.clear()
            before = len(self.svc.records(**logins))
            stop = threading.Event()
            hellos = {}
            streamer = threading.Thread(target=lambda: hellos.update(
                n=self.stranger.hello_stream(lambda: self.alice_at, stop)), daemon=True)
            streamer.start()
            offered = threading.Event()
            try:
                quit_at = time.monotonic()
                self.svc.server_quit("alice")
                # Generous: on a busy machine the stream keeps her core thread busy.
                self.svc.wait_record(timeout=LOGIN_S, count=before + 1, **logins)
                login_s = time.monotonic() - quit_at
                self.alice_at = self.alice_address()
                if offer:
                    def offer_once():
                        self.stranger.heard.wait(OFFER_WAIT_S)
                        self.stranger.send_offer(self.alice_at)
                        offered.set()
                    threading.Thread(target=offer_once, daemon=True).start()
                pings.append(burst(self.c1, BOB))
                if offer:
                    self.assertTrue(offered.wait(OFFER_WAIT_S + 5))
            finally:
                stop.set()
                streamer.join(timeout=10)
            print("case %s, login %d: logged in again after %.1f s, %d Hellos, pings %s, alice's data "
                  "packets at the stranger %d" % (case, i + 1, login_s, hellos.get("n", 0), pings[-1],
                                                  self.third.read()["alice_data"] - data0))
            sys.stdout.flush()
        pings.append(burst(self.c1, BOB))
        seen = {"Hello in bob's name": self.hello_lines()}
        if offer:
            seen["offer in bob's name"] = self.offers_taken_in()
        self.check(case, pings, seen)

    def case_through_the_server(self):
        block = ("ip saddr %s ip protocol udp counter drop" % self.c2.ip,
                 "ip daddr %s ip protocol udp counter drop" % self.c2.ip)
        self.c1.run(["nft", "-f", "-"], input="table ip lwdirect {\n"
                    " chain i { type filter hook input priority -10; policy accept; %s; }\n"
                    " chain o { type filter hook output priority -10; policy accept; %s; }\n}\n" % block)
        try:
            self.start_pair("through the server", ENCRYPT, ENCRYPT)
            self.begin()
            self.stranger.hello_in_bobs_name(self.alice_at)
            self.assertTrue(netlab.wait_for(lambda: self.hello_lines() > 0, 10), self.tails())
            self.stranger.send_offer(self.alice_at)
            self.assertTrue(netlab.wait_for(lambda: self.offers_taken_in() > 0, 10), self.tails())
            pings = [burst(self.c1, BOB), burst(self.c1, BOB)]
            relayed = len(self.svc.records(ev="rx", msg="DataMsg"))
            self.check("through the server", pings,
                       {"Hello in bob's name": self.hello_lines(), "offer in bob's name": self.offers_taken_in()},
                       "frames relayed by the server in all %d" % relayed)
        finally:
            self.c1.run(["nft", "delete", "table", "ip", "lwdirect"], check=False)

    def case_garbage_enciphered(self, case, alice_extra, bob_extra):
        self.start_pair(case, alice_extra, bob_extra)
        self.begin()

        def one(i):
            self.stranger.sock.sendto(garbage_e(i), self.alice_at)
        sent, during = self.pinging_during(lambda: self.stranger.paced(5.0, 20, one))
        after = burst(self.c1, BOB)
        self.check(case, [during, after], {"garbage packet in bob's name": self.packet_lines()},
                   "%d sent" % sent)

    def case_plain_in_bobs_name(self):
        self.start_pair("plain", "", "")
        mac = self.alice_mac()
        self.begin()

        def one(i):
            self.stranger.send_data(self.alice_at, "bob" if i % 2 == 0 else "",
                                    forged.echo_request(mac, BOB, ALICE, i + 1))
        sent, during = self.pinging_during(lambda: self.stranger.paced(10.0, 5, one))
        after = burst(self.c1, BOB)
        self.check("plain", [during, after], {"plain packet in bob's name": self.packet_lines()},
                   "%d sent" % sent)

    def test_a_stranger_speaking_in_bobs_name_gets_nothing_of_alices_and_writes_nothing(self):
        with Lab() as lab:
            self.lab, self.svc, self.procs, self.pings = lab, pair.service(lab), [], []
            self.c1, self.c2, self.c3 = (lab.add_client(name) for name in ("c1", "c2", "c3"))
            data = "ip protocol udp @th,176,24 %s" % forged._hex(";D;")      # payload bytes 14-16
            self.alice = forged.Counters(self.c1, "lwstranger", {
                "output priority 0": [
                    "ip daddr %s icmp type echo-reply icmp id %d counter name forged_answered"
                    % (BOB, forged.FORGED_ID)],
                "prerouting priority -300": [
                    "ip saddr %s icmp type echo-request icmp id %d counter name forged_in"
                    % (BOB, forged.FORGED_ID)]})
            self.third = forged.Counters(self.c3, "lwstranger", {"input priority 0": [
                "ip saddr %s counter name alice_any" % self.c1.ip,
                "ip saddr %s %s counter name alice_data" % (self.c1.ip, data)]})
            self.stranger = Stranger(self.c3, self.c1.ip)
            cases = (("logins", lambda: self.case_new_logins("new logins, encryption on", ENCRYPT, False)),
                     ("logins", lambda: self.case_new_logins("new logins, encryption off", "", False)),
                     ("offer", lambda: self.case_new_logins("new logins with an offer", ENCRYPT, True)),
                     ("server", self.case_through_the_server),
                     ("garbage", lambda: self.case_garbage_enciphered("garbage E, alice encrypts", ENCRYPT, "")),
                     ("garbage", lambda: self.case_garbage_enciphered("garbage E, bob encrypts", "", ENCRYPT)),
                     ("plain", self.case_plain_in_bobs_name))
            only = os.environ.get("LAN_STRANGER_ONLY")   # names of the cases, to look at some
            try:
                for name, run in cases:
                    if only and name not in only.split(","):
                        continue
                    with self.subTest(case=name):
                        run()
            finally:
                self.stranger.close()
            answered = sum(n for _, n in self.pings)
            print("pings over the run: %d of %d answered" % (answered, BURST * len(self.pings)))
            if self.pings:
                self.assertGreaterEqual(answered, RUN_SHARE_MIN * BURST * len(self.pings))


if __name__ == "__main__":
    netlab.main()
