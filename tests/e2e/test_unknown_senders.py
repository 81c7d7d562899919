"""Data packets in the names of members no one knows: a host on the underlay with no login
sends alice 200 data packets a second for 10 s, each naming a fresh made-up sender. Each
unknown name may make alice ask her server for him, but not without bound: at most 20
"IntroduceReqByName" in any second reach the stand-in, and her pings to bob are answered
during the stream and after it.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800): counts her requests
      |  underlay bridge 198.18.0.0/15
    P-c1 alice 10.1.0.5 (198.18.1.1)   P-c2 bob 10.1.0.6 (198.18.1.2)
    P-c3 stranger (198.18.1.3): a bare UDP socket sending to alice's listen port

Both encrypt and have agreed a key before the stream begins.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import pair  # noqa: E402
from netlab import Lab  # noqa: E402
from test_forged_peer import BURST_MIN, Forger, ping_figures  # noqa: E402

ALICE, BOB = pair.VIPS["alice"], pair.VIPS["bob"]
ENCRYPT = "enable_encrypt=1\n"
SUCCEED = "crypt paras negotioation succeed"
RATE = 200
STREAM_S = 10.0
MOST_PER_SECOND = 20
# The client counts its requests when it makes them; the stand-in sees them when they
# arrive, one at a time behind each other's acknowledgements. Two requests made a second
# apart can so arrive less than a second apart, by as much as one waited longer than the
# other: the stand-in's count is taken over a window that much shorter, and a request that
# waited longer still than that (a loaded machine) is the one request of slack allowed. The
# requests come in bursts at the stream's pace (5 ms apart), so a bound far too high shows.
DELIVERY_JITTER_S = 0.1
TIMING_SLACK = 1
# A broadcast frame nobody answers: what it carries does not matter, only whose name it is in.
FRAME = b"\xff" * 6 + b"\x00\x00\x0a\x01\x00\x63" + b"\x88\xb5" + b"unknown sender".ljust(46, b".")


def requests_for(svc, host, t0, prefix):
    """When each of host's requests by name for a name beginning with prefix reached the
    stand-in since t0, as the client counts them: one per name, at its first datagram (a
    request whose acknowledgement came late is sent again, and the stand-in records each
    copy). The client's own requests, for bob, are not held to the bound and are left out."""
    first = {}
    for r in svc.records(ev="rx", msg="IntroduceReqByName", t=lambda t: t > t0,
                         peer=lambda p: p.startswith(host.ip + ":"),
                         fields=lambda f: len(f) > 2 and f[2].startswith(prefix)):
        first.setdefault(r["fields"][2], r["t"])
    return sorted(first.values())


def most_within(times, seconds):
    return max((sum(1 for u in times if t <= u < t + seconds) for t in times), default=0)


def rounded(figures):
    first, got = figures
    return (None if first is None else round(first, 1), got)


class UnknownSendersTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def test_fresh_sender_names_make_a_bounded_number_of_requests(self):
        with Lab() as lab:
            svc = pair.service(lab)
            c1, p1 = pair.start_client(lab, self.pelto, "c1", "alice", 0, extra=ENCRYPT)
            c2, p2 = pair.start_client(lab, self.pelto, "c2", "bob", 0, extra=ENCRYPT)
            c3 = lab.add_client("c3")

            def tails():
                return "\nalice:\n%s\nbob:\n%s" % (p1.output()[-4000:], p2.output()[-2000:])
            self.assertTrue(pair.wait_vip(c1, ALICE), tails())
            self.assertTrue(pair.wait_vip(c2, BOB), tails())
            r = pair.ping_until(c1, BOB)
            self.assertEqual(0, r.returncode, r.stdout + tails())
            self.assertTrue(netlab.wait_for(lambda: SUCCEED in p1.output() + p2.output(), 10), tails())
            reg = svc.records(ev="rx", msg="Register", peer=lambda p: p.startswith(c1.ip + ":"))
            alice_at = (c1.ip, int(reg[-1]["peer"].rsplit(":", 1)[1]))

            stranger = Forger(c3)
            t0 = time.time()
            out0 = len(p1.output())
            stream = {}
            try:
                t = threading.Thread(daemon=True, target=lambda: stream.update(sent=stranger.paced(
                    STREAM_S, RATE, lambda i: stranger.send_data(alice_at, "zu%06d" % i, FRAME))))
                t.start()
                during = ping_figures(c1, BOB)
                t.join(timeout=STREAM_S + 30)
                self.assertFalse(t.is_alive())
                t1 = time.time()
                after = ping_figures(c1, BOB)
            finally:
                stranger.close()
            time.sleep(1.0)     # the last requests reach the stand-in's record

            asked = requests_for(svc, c1, t0, "zu")
            out = p1.output()[out0:]
            arrived = out.count("got a packet from:zu")
            most = most_within(asked, 1.0 - DELIVERY_JITTER_S)
            print("%d packets sent in %.1f s, %d seen by alice's client; she asked her server %d times, "
                  "at most %d within %.1f s, %d within 1 s (%d while the stream lasted); pings (first reply after s, "
                  "burst replies) during %s, after %s"
                  % (stream.get("sent", 0), t1 - t0, arrived, len(asked), most, 1.0 - DELIVERY_JITTER_S,
                     most_within(asked, 1.0),
                     sum(1 for u in asked if u <= t1), rounded(during), rounded(after)))
            sys.stdout.flush()
            self.assertGreater(arrived, 0, out[-3000:])
            self.assertLessEqual(most, MOST_PER_SECOND + TIMING_SLACK)
            # Over the whole stream the client's bound holds whatever the delays: each request
            # was made after the stream began and before the stand-in took it in.
            if asked:
                self.assertLessEqual(len(asked), MOST_PER_SECOND * (int(max(asked) - t0) + 1))
            for when, (first, got) in (("during", during), ("after", after)):
                self.assertIsNotNone(first, "no echo reply %s the stream%s" % (when, tails()))
                self.assertGreaterEqual(got, BURST_MIN, "%s the stream: %d answered%s" % (when, got, tails()))


if __name__ == "__main__":
    netlab.main()
