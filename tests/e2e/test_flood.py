"""Hostile traffic end to end: a host on the client's underlay with no credentials floods
alice's message socket, one kind of traffic after the other, while bob pings alice's
virtual address and the stand-in records alice's heartbeats. Alice must keep answering
the pings, keep sending her heartbeats and keep her memory bounded.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (enable_encrypt 1)    P-c2 bob 10.1.0.6    P-c3 flooder (no login)
       ^-------------------- floods: UDP to alice's listen port ------------'

The floods, each bounded in count and time: random datagrams, slices of long bodies that
never complete, "R" messages with fresh sequence numbers, "CryptPara" offers of a large
odd modulus (20 a second, from a member the flooder made up by one "Hello"), and
"Hello"s with fresh names (2000 a second). The figures of each phase are printed.
"""

import os
import random
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab, lanwire as W  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
PHASE_S = 10.0
# Alice's heartbeat goes on every 5 s tick; bob's pings every half second.
ALICE_EXTRA = "enable_encrypt=1\nheartBeatTxInterval=1000\n"


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def paced(sock, to, per_second, seconds, make):
    """Sends make(i) to `to` at per_second for seconds (bounded in count and time)."""
    total = int(per_second * seconds)
    start = time.monotonic()
    sent = 0
    while sent < total:
        due = min(total, int((time.monotonic() - start) * per_second) + 1)
        while sent < due:
            for dg in make(sent):
                try:
                    sock.sendto(dg, to)
                except OSError:
                    pass    # a full socket buffer: the flood goes on
            sent += 1
        if time.monotonic() - start > seconds + 5:
            break
        time.sleep(0.005)
    return sent


def hello(name, vip, reply="0"):
    return [name, vip, "0", "1", reply, "3.4.0", "", "198.18.0.11:1800"]


class Flooder:
    """The messages of each flood, numbered so that every one is fresh."""

    def __init__(self, rng):
        self.rng = rng
        self.seq = 1

    def next_seq(self):
        self.seq = (self.seq + 1) % 999999999
        return self.seq

    def random_datagram(self, i):
        n = self.rng.randint(1, 1400)
        data = bytes(self.rng.getrandbits(8) for _ in range(min(n, 64))) * (n // 64 + 1)
        head = b"STUN;%09d;%s;" % (self.next_seq(), self.rng.choice(b"RUSADX").to_bytes(1, "big"))
        return [(head if i % 2 else b"") + data[:n]]

    def slice(self, i):
        # The first slice of a two-slice body: filed, never completed, and (before the fix)
        # printed in full with its control bytes.
        chunk = (b"\x1b[2J" + b"z" * 1296)
        return [W.frame(self.next_seq(), "S", b"0;2;" + chunk + b";")]

    def reliable(self, i):
        return [W.frame(self.next_seq(), "R", W.build_body("NoSuchMessage", ["x"]))]

    def hello(self, i):
        vip = "10.1.0.%d" % (7 + i % 240)
        return [W.frame(self.next_seq(), "R", W.build_body("Hello", hello("zf%07d" % i, vip)))]

    def crypt_para(self, modulus_hex):
        def make(i):
            body = W.build_body("CryptPara", ["g1", "zmallory", "alice", "10.1.0.250", "128",
                                              modulus_hex, "05", "%X" % (i + 2)])
            return [dg for _, dg in W.slice_datagrams(body, self.next_seq)]
        return make


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_client_keeps_answering_and_stays_bounded_under_floods(self):
        rng = random.Random(15)
        with open(self.pelto, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ALICE_EXTRA)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0)
            self.assertTrue(pair.wait_vip(c1, ALICE), p1.output()[-3000:])
            self.assertTrue(pair.wait_vip(c2, BOB), p2.output()[-3000:])
            r = pair.ping_until(c2, ALICE)
            self.assertEqual(0, r.returncode, r.stdout + p1.output()[-3000:])
            reg = svc.wait_record(ev="rx", msg="Register",
                                  peer=lambda p: p is not None and p.startswith(c1.ip + ":"))
            target = (c1.ip, int(reg["peer"].rsplit(":", 1)[1]))
            c3 = lab.add_client("c3")
            sock = c3.raw_peer().sock
            flood = Flooder(rng)
            # A 10 000-bit odd modulus, never a prime worth testing.
            modulus = "%X" % (rng.getrandbits(10000) | (1 << 9999) | 1)

            def make_mallory():
                sock.sendto(W.frame(flood.next_seq(), "R",
                                    W.build_body("Hello", hello("zmallory", "10.1.0.250"))), target)
                time.sleep(1.0)

            phases = [("random datagrams", 3000, flood.random_datagram, None),
                      ("slices", 1000, flood.slice, None),
                      ("fresh reliable numbers", 10000, flood.reliable, None),
                      ("CryptPara, 10000-bit modulus", 20, flood.crypt_para(modulus), make_mallory),
                      ("Hellos with fresh names", 2000, flood.hello, None)]
            only = os.environ.get("LAN_FLOOD_ONLY")   # a phase name's start, to look at one
            if only:
                phases = [ph for ph in phases if ph[0].startswith(only)]
            baseline = rss_kb(p1.pid)
            figures = []
            for name, rate, make, prepare in phases:
                if prepare:
                    prepare()
                out_before = os.path.getsize(p1.log_path)
                t0 = time.time()
                pings = {}
                pinger = threading.Thread(target=lambda: pings.update(
                    r=pair.ping(c2, ALICE, count=int(PHASE_S * 2), deadline_s=int(PHASE_S) + 4)))
                pinger.start()
                sent = paced(sock, target, rate, PHASE_S, make)
                pinger.join(timeout=PHASE_S + 20)
                t1 = time.time()
                time.sleep(1.0)
                beats = sorted(b["t"] for b in svc.records(ev="rx", msg="HearBeat")
                               if (b.get("peer") or "").startswith(c1.ip + ":")
                               and t0 - 10 <= b["t"] <= t1 + 1)
                gaps = [b - a for a, b in zip(beats, beats[1:])] + [t1 + 1 - beats[-1] if beats else 99]
                stats = pings.get("r").stdout if pings.get("r") else ""
                m = re.search(r"(\d+) packets transmitted, (\d+) received", stats)
                tx, rx = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
                figures.append({"phase": name, "sent": sent, "rss_mb": rss_kb(p1.pid) / 1024.0,
                                "pings": "%d/%d" % (rx, tx), "ping_ok": tx > 0 and 2 * rx >= tx,
                                "beat_gap": max(gaps),
                                "output_mb": (os.path.getsize(p1.log_path) - out_before) / 1e6,
                                "alive": p1.alive()})
                if not p1.alive():
                    break
            print("\nflood figures (alice's RSS %.1f MB before the floods):" % (baseline / 1024.0))
            for f in figures:
                print("  %-30s sent %6d  RSS %6.1f MB  output %6.1f MB  longest heartbeat gap %4.1f s"
                      "  pings answered %s" % (f["phase"], f["sent"], f["rss_mb"], f["output_mb"],
                                               f["beat_gap"], f["pings"]))
            sys.stdout.flush()

            for f in figures:
                self.assertTrue(f["alive"], f)
                self.assertTrue(f["ping_ok"], f)
                # A heartbeat leaves on every 5 s tick.
                self.assertLess(f["beat_gap"], 8.0, f)
                if not sanitized:   # the sanitizer's quarantine keeps freed memory resident
                    self.assertLess(f["rss_mb"], baseline / 1024.0 + 60, f)
                self.assertLess(f["output_mb"], 60, f)
            self.assertEqual(len(phases), len(figures))
            # Alice still answers a real member once the floods are over.
            r = pair.ping_until(c2, ALICE)
            self.assertEqual(0, r.returncode, r.stdout)


if __name__ == "__main__":
    netlab.main()
