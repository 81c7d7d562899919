"""Golden bytes for the stand-in's own wire codec, so that a fault of the stand-in is
not taken for a fault of the client."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanwire as W  # noqa: E402


class CodecTest(unittest.TestCase):
    def test_escapes_and_field_splitting(self):
        cases = [
            # (fields, body)
            (["a;b", "c,d", "e\\f"], b"X;a\\;b;c\\,d;e\\\\f;"),
            (["", "x"], b"X;;x;"),
            ([], b"X;"),
        ]
        for fields, body in cases:
            with self.subTest(fields=fields):
                self.assertEqual(W.build_body("X", fields), body)
                name, got = W.parse_body(body + b"\x00")
                self.assertEqual((name, [g.decode() for g in got]), (b"X", fields))

    def test_a_run_of_escapes_decides_whether_a_separator_ends_the_field(self):
        # Two backslashes before ';' are one escaped backslash: the ';' ends the field.
        self.assertEqual(W.split_fields(b"a\\\\;b;")[0], [b"a\\", b"b"])
        # Three: an escaped backslash and an escaped ';'.
        self.assertEqual(W.split_fields(b"a\\\\\\;b;")[0], [b"a\\;b"])

    def test_raw_tail_is_not_escaped(self):
        body = W.build_body("DataMsg", ["g1", "alice", "10.0.0.7"],
                            raw_tail=b"STUN;000000000;D;alice;P;1;\x01;")
        self.assertEqual(body, b"DataMsg;g1;alice;10.0.0.7;STUN;000000000;D;alice;P;1;\x01;")
        parts, tail = W.split_raw(body, 4)
        self.assertEqual(parts, [b"DataMsg", b"g1", b"alice", b"10.0.0.7"])
        self.assertEqual(tail, b"STUN;000000000;D;alice;P;1;\x01;")


class DatagramTest(unittest.TestCase):
    def test_acknowledgement_of_5(self):
        self.assertEqual(W.ack(5), b"STUN;000000005;A;\x00")
        self.assertEqual(len(W.ack(5)), 18)

    def test_frame_of_a_1300_byte_body_is_one_datagram_of_1318_bytes(self):
        self.assertEqual(len(W.frame(7, "R", b"x" * 1300)), 1318)

    def test_a_1301_byte_body_gives_two_slices(self):
        body = bytes(range(256)) * 5 + b"abcdefghijklmnopqrstu"
        self.assertEqual(len(body), 1301)
        seqs = iter([41, 42])
        out = W.slice_datagrams(body, lambda: next(seqs))
        self.assertEqual([s for s, _ in out], [41, 42])
        self.assertEqual(out[0][1], b"STUN;000000041;S;0;2;" + body[:1300] + b";\x00")
        self.assertEqual(out[1][1], b"STUN;000000042;S;1;2;u;\x00")
        self.assertEqual(len(W.slice_datagrams(b"y" * 2600, iter(range(9)).__next__)), 2)

    def test_reassembly_in_either_order_and_interleaved_messages(self):
        body_a = b"a" * 1301
        body_b = b"b" * 2700
        sa = W.slice_datagrams(body_a, iter(range(100, 200)).__next__)
        sb = W.slice_datagrams(body_b, iter(range(300, 400)).__next__)
        r = W.Reassembly()
        got = []
        for seq, dg in [sb[2], sa[1], sb[0], sa[0], sb[1]]:
            d = W.parse_datagram(dg)
            i, n, chunk = W.parse_slice(d.payload)
            body = r.add(d.seq, i, n, chunk, 0.0)
            if body is not None:
                got.append(body)
        self.assertEqual(got, [body_a, body_b])
        self.assertEqual(r.parts, {})

    def test_slice_fields(self):
        ok = [(b"0;2;x;", (0, 2, b"x")), (b";1;x;", (0, 1, b"x"))]
        for payload, want in ok:
            self.assertEqual(W.parse_slice(payload), want)
        for bad in (b"0;0;x;", b"a;2;x;", b"2;2;x;", b"0;2;x", b"0"):
            with self.subTest(bad=bad):
                self.assertRaises(W.WireError, W.parse_slice, bad)

    def test_datagram_checks(self):
        good = W.frame(12, "U", b"Hello;")
        d = W.parse_datagram(good)
        self.assertEqual((d.kind, d.seq, d.payload), ("U", 12, b"Hello;"))
        # The NUL may be missing when the datagram ends with ';'.
        self.assertEqual(W.parse_datagram(good[:-1]).payload, b"Hello;")
        bad = [b"STUN;000000001;U", b"STUX;000000001;U;x;\x00", b"STUN;00000000a;U;x;\x00",
               b"STUN;000000001;U;x\x00", b"STUN;000000001+U;x;\x00"]
        for raw in bad:
            with self.subTest(raw=raw):
                self.assertRaises(W.WireError, W.parse_datagram, raw)
        # A data packet's sequence field is not looked at.
        self.assertEqual(W.parse_datagram(b"STUN;xxxxxxxxx;D;a;P;0;;\x00").kind, "D")

    def test_data_packet_of_a_60_byte_frame_is_90_bytes(self):
        frame = bytes(range(60))
        pkt = W.data_packet("alice", frame)
        self.assertEqual(pkt, b"STUN;000000000;D;alice;P;60;" + frame + b";\x00")
        self.assertEqual(len(pkt), 90)
        d = W.parse_datagram(pkt)
        self.assertEqual(W.parse_data_packet(d.payload), (b"alice", b"P", b"60", frame))

    def test_sequence_numbers_wrap_after_999999998(self):
        c = W.SeqCounter(999999997)
        self.assertEqual([c.next() for _ in range(3)], [999999997, 999999998, 0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
