"""Wire format of the virtual-LAN UDP protocol, written for the test stand-in service.

This is an independent implementation used only by the stand-in and by the tests that
check the C++ client against it; it shares nothing with the client's own codec.

Datagram: a 17-byte text header "STUN;<9-digit seq>;<type>;", the payload, one NUL byte.
  R  reliable message body, acknowledged by the receiver, resent by the sender
  U  unreliable message body, sent once
  A  acknowledgement: the header alone (with the acknowledged number) and the NUL
  S  one slice of a body longer than 1300 bytes: "<index>;<count>;<chunk>;"
  D  data packet, sequence "000000000": "<sender>;<P|E>;<plain length>;<payload>;"
Message body: Name ";" Field1 ";" ... FieldN ";"; a backslash escapes "\\", ";" and ",".
"""

import time

SLICE_BYTES = 1300
SEQ_WRAP = 999999998  # the last sequence number; it is followed by 0
HEADER_LEN = 17
DATA_SEQ = b"000000000"
ESCAPED = (b"\\", b";", b",")


class WireError(ValueError):
    """A datagram or body that does not follow the format."""


# ---------------------------------------------------------------------------------
# Text codec

def escape(field):
    """Escape one field (bytes): a backslash in front of every backslash, ';' and ','."""
    out = bytearray()
    for b in field:
        if b in (0x5C, 0x3B, 0x2C):
            out.append(0x5C)
        out.append(b)
    return bytes(out)


def to_bytes(text):
    """Fields are bytes on the wire; str values are taken byte for byte (latin-1)."""
    if isinstance(text, bytes):
        return text
    if text is None:
        return b""
    return str(text).encode("latin-1")


def build_body(name, fields=(), raw_tail=None):
    """Message body: the escaped name and fields, each followed by ';'.

    raw_tail, when given, is appended unescaped (as a relayed data packet or a raw
    path-test payload is) and is not followed by an extra ';' here.
    """
    out = bytearray(escape(to_bytes(name)) + b";")
    for f in fields:
        out += escape(to_bytes(f)) + b";"
    if raw_tail is not None:
        out += to_bytes(raw_tail)
    return bytes(out)


def split_fields(body, limit=None):
    """Split a body (without the trailing NUL) at unescaped ';' and unescape each field.

    Returns (fields, rest): fields is the list of complete fields (the name first);
    rest is the raw bytes after the last separator taken. With limit, at most that many
    fields are cut and rest is the raw remainder after them (for raw tails).
    """
    fields = []
    cur = bytearray()
    i = 0
    start = 0
    n = len(body)
    while i < n:
        if limit is not None and len(fields) >= limit:
            break
        b = body[i]
        if b == 0x5C and i + 1 < n:
            cur.append(body[i + 1])
            i += 2
            continue
        if b == 0x3B:
            fields.append(bytes(cur))
            cur = bytearray()
            i += 1
            start = i
            continue
        if b == 0:
            break
        cur.append(b)
        i += 1
    return fields, bytes(body[start:])


def parse_body(body):
    """(name, [fields]) of a complete body; bytes after the last ';' are ignored."""
    if body.endswith(b"\x00"):
        body = body[:-1]
    fields, _ = split_fields(body)
    if not fields:
        raise WireError("message body without a name")
    return fields[0], fields[1:]


def split_raw(body, count):
    """The first count fields cut raw (no escapes: relay prefixes are not escaped)
    and the raw remainder, as a "DataMsg" or a "FwdMsg" is read."""
    parts = []
    pos = 0
    for _ in range(count):
        j = body.find(b";", pos)
        if j < 0:
            raise WireError("body has fewer than %d fields" % count)
        parts.append(body[pos:j])
        pos = j + 1
    return parts, body[pos:]


# ---------------------------------------------------------------------------------
# Datagrams

def header(seq, kind):
    return b"STUN;%09d;%s;" % (seq, kind.encode() if isinstance(kind, str) else kind)


def frame(seq, kind, body=b""):
    """One datagram: header, payload, NUL."""
    return header(seq, kind) + body + b"\x00"


def ack(seq):
    return frame(seq, "A")


def slice_datagrams(body, next_seq):
    """The "S" datagrams of a long body as (seq, datagram) pairs; next_seq() hands out
    the sender's sequence numbers, one per slice, so they are consecutive."""
    count = (len(body) + SLICE_BYTES - 1) // SLICE_BYTES
    out = []
    for i in range(count):
        seq = next_seq()
        chunk = body[i * SLICE_BYTES:(i + 1) * SLICE_BYTES]
        out.append((seq, frame(seq, "S", b"%d;%d;" % (i, count) + chunk + b";")))
    return out


def data_packet(sender, payload, mark="P", plain_len=None):
    """A "D" datagram carrying one frame."""
    if plain_len is None:
        plain_len = len(payload)
    return (b"STUN;000000000;D;" + to_bytes(sender) + b";" + to_bytes(mark) + b";"
            + str(plain_len).encode() + b";" + to_bytes(payload) + b";\x00")


class Datagram:
    """A received datagram after the header and trailer checks."""

    __slots__ = ("kind", "seq", "payload", "raw")

    def __init__(self, kind, seq, payload, raw):
        self.kind = kind        # one letter as str
        self.seq = seq          # int, or None for "D"
        self.payload = payload  # bytes behind the header, without the final NUL
        self.raw = raw


def parse_datagram(raw):
    """Check a received datagram and split it; raises WireError when it is not valid.

    A datagram that lacks the NUL but ends with ';' is accepted, as receivers do.
    """
    if raw.endswith(b";"):
        raw = raw + b"\x00"
    if len(raw) <= 17:
        raise WireError("datagram too short (%d bytes)" % len(raw))
    if raw[0:5] != b"STUN;":
        raise WireError("bad magic %r" % raw[0:5])
    if raw[-1] != 0 or raw[-2] != 0x3B:
        raise WireError("datagram does not end with ';' and NUL")
    if raw[16] != 0x3B or raw[14] != 0x3B:
        raise WireError("bad header separators")
    kind = chr(raw[15])
    payload = raw[17:-1]
    if kind == "D":
        return Datagram(kind, None, payload, raw)
    digits = raw[5:14]
    if not digits.isdigit():
        raise WireError("bad sequence number %r" % digits)
    return Datagram(kind, int(digits), payload, raw)


def parse_slice(payload):
    """(index, count, chunk) of an "S" payload (which ends with the chunk's ';')."""
    parts = payload.split(b";", 2)
    if len(parts) < 3:
        raise WireError("slice without index and count")
    sid, num, rest = parts
    if sid and not sid.isdigit() or not num.isdigit():
        raise WireError("bad slice fields")
    index = int(sid) if sid else 0
    count = int(num)
    if count < 1 or index >= count:
        raise WireError("slice index %d of %d" % (index, count))
    if not rest.endswith(b";"):
        raise WireError("slice chunk not closed")
    return index, count, rest[:-1]


def parse_data_packet(payload):
    """(sender, mark, plain_len_text, payload) of a "D" payload (without header and NUL)."""
    parts = payload.split(b";", 3)
    if len(parts) < 4:
        raise WireError("data packet with fewer than three fields")
    sender, mark, plen, rest = parts
    if rest.endswith(b";"):
        rest = rest[:-1]
    return sender, mark, plen, rest


class SeqCounter:
    """A socket's sequence numbers: start from the clock, 0 follows 999999998."""

    def __init__(self, start=None):
        if start is None:
            start = (int(time.time() * 1000) & 0xFFFFFFFF) % SEQ_WRAP
        self.value = start

    def next(self):
        v = self.value
        self.value = v + 1 if v < SEQ_WRAP else 0
        return v


class Reassembly:
    """Slices of one sender being put back together, keyed by base = seq - index."""

    def __init__(self):
        self.parts = {}   # base -> {"count": n, "chunks": {index: bytes}, "t": time}

    def add(self, seq, index, count, chunk, now):
        """File one slice; returns the whole body once every slice is in, else None."""
        base = seq - index
        m = self.parts.get(base)
        if m is None:
            m = {"count": count, "chunks": {}, "t": now}
            self.parts[base] = m
        if index >= m["count"]:
            return None
        m["chunks"][index] = chunk
        if len(m["chunks"]) == m["count"]:
            del self.parts[base]
            return b"".join(m["chunks"][i] for i in range(m["count"]))
        return None

    def sweep(self, now, age=60.0):
        for base in [b for b, m in self.parts.items() if now - m["t"] > age]:
            del self.parts[base]
