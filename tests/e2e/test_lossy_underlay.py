"""Encrypting members on an underlay that loses datagrams: the switch silently drops one in
ten of each client's UDP datagrams, both ways, so a datagram from one client to the other
is lost about one time in five, and any message of the introduction or of the key
agreement can be lost, resent, or overtaken. Every pair of fresh clients must still hear
each other, with one key on both sides.

    P-srv: stand-in (index 198.18.0.1:80, rs1 198.18.0.11:1800)
      |  P-hub: bridge "ul", nftables drops 1 in 10 of c1's and of c2's UDP, each way
    P-c1 alice 10.1.0.5 (198.18.1.1)        P-c2 bob 10.1.0.6 (198.18.1.2)

SETUPS set-ups, each with fresh clients in the one lab; alice pings first in the even ones,
bob in the odd ones (the first pinger asks for the other by his virtual address, the other
learns of him from the introduction). In each:
  - the first pinger's first echo reply within 30 s (pinging every 0.1 s), a key agreed
    within 30 s of it, and then the other side's first echo reply within 30 s;
  - once settled, a burst each way is answered, and no packet fails to open on either side
    ("Decrypt failed") while it runs: a pair that agreed two different keys hears nothing.
    Packets that failed to open before (while a lost or late key message was being made
    good) are counted and printed, not held against the pair.
LAN_LOSSY_SETUPS=N runs only the first N set-ups (by hand, to look at one).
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

ENCRYPT = "enable_encrypt=1\n"
SUCCEED = "crypt paras negotioation succeed"
FAILED_OPEN = "Decrypt failed"
SETUPS = 20
LOSS_MOD = 10           # one datagram in LOSS_MOD is dropped
ANSWER_S = 30
BURST = 10
LOGIN_S = 60            # a login under loss waits for resends


def drop_some_udp(lab, hosts, table="lwlossy"):
    """nftables on the hub's bridge: one in LOSS_MOD of the UDP datagrams from and to each
    host is dropped, counted per host and direction."""
    rules, names = [], []
    for h in hosts:
        for way, field in (("out", "saddr"), ("in", "daddr")):
            name = "%s_%s" % (h.name, way)
            names += [name + "_all", name + "_dropped"]
            rules.append("ip %s %s meta l4proto udp counter name %s_all" % (field, h.ip, name))
            rules.append("ip %s %s meta l4proto udp numgen random mod %d == 0 counter name %s_dropped drop"
                         % (field, h.ip, LOSS_MOD, name))
    lab.hub.run(["nft", "-f", "-"], input=(
        "table bridge %s {\n" % table + "".join(" counter %s {}\n" % n for n in names)
        + " chain switch {\n  type filter hook forward priority 0; policy accept;\n"
        + "".join("  %s\n" % r for r in rules) + " }\n}\n"))

    def read():
        r = lab.hub.run(["nft", "-j", "list", "counters", "table", "bridge", table])
        return {c["counter"]["name"]: c["counter"]["packets"]
                for c in json.loads(r.stdout)["nftables"] if "counter" in c}
    return read


def first_reply(host, vip, deadline_s=ANSWER_S):
    """Seconds to the first echo reply, or None within deadline_s. The pings go every 0.1 s,
    so that frames and their answers cross the messages of the introduction and of the key
    agreement, as a member's traffic does."""
    start = time.monotonic()
    r = host.run(["ping", "-n", "-c", "1", "-i", "0.1", "-w", str(deadline_s), vip],
                 timeout=deadline_s + 5, check=False)
    return time.monotonic() - start if r.returncode == 0 else None


def burst(host, vip):
    r = host.run(["ping", "-n", "-c", str(BURST), "-i", "0.2", "-W", "2", "-w", "8", vip],
                 timeout=15, check=False)
    m = re.search(r"(\d+) received", r.stdout)
    return int(m.group(1)) if m else 0


class LossyUnderlayTest(unittest.TestCase):
    def setUp(self):
        self.pelto = netlab.program("pelto")
        if self.pelto is None:
            self.skipTest("pelto not built")

    def setup_pair(self, n, hosts, procs):
        """One set-up with fresh clients; returns its figures, asserting as it goes."""
        for p in procs:
            p.stop()
        procs[:] = [h.spawn([self.pelto, pair.settings(self.lab, u, 0, ENCRYPT)], name="%s-%02d" % (u, n))
                    for h, u in zip(hosts, ("alice", "bob"))]

        def tails():
            return "".join("\n%s:\n%s" % (p.name, p.output()[-3000:]) for p in procs)
        for h, p, u in zip(hosts, procs, ("alice", "bob")):
            self.assertTrue(pair.wait_vip(h, pair.VIPS[u], timeout=LOGIN_S), tails())
        first, other = (0, 1) if n % 2 == 0 else (1, 0)
        users = ("alice", "bob")
        fig = {"first": users[first]}
        fig["reply"] = first_reply(hosts[first], pair.VIPS[users[other]])
        self.assertIsNotNone(fig["reply"], "%s's pings to %s unanswered for %d s%s"
                             % (users[first], users[other], ANSWER_S, tails()))
        self.assertTrue(netlab.wait_for(lambda: any(SUCCEED in p.output() for p in procs), ANSWER_S),
                        "no key agreed" + tails())
        fig["back"] = first_reply(hosts[other], pair.VIPS[users[first]])
        self.assertIsNotNone(fig["back"], "%s's pings to %s unanswered for %d s%s"
                             % (users[other], users[first], ANSWER_S, tails()))
        fig["failed_before"] = [p.output().count(FAILED_OPEN) for p in procs]
        before = [len(p.output()) for p in procs]
        fig["bursts"] = [burst(hosts[0], pair.VIPS["bob"]), burst(hosts[1], pair.VIPS["alice"])]
        fig["failed"] = [p.output()[b:].count(FAILED_OPEN) for p, b in zip(procs, before)]
        print("set-up %02d: %s first; first reply after %.1f s, back after %.1f s; bursts answered "
              "%s of %d; packets that failed to open before the bursts %s, during them %s"
              % (n, fig["first"], fig["reply"], fig["back"], fig["bursts"], BURST,
                 fig["failed_before"], fig["failed"]))
        sys.stdout.flush()
        self.assertEqual([0, 0], fig["failed"], "packets failed to open (alice, bob)" + tails())
        # At one in five lost each way an echo round trip passes two times in three: a
        # burst without one answer is a deaf pair, not bad luck.
        self.assertTrue(all(b > 0 for b in fig["bursts"]), str(fig["bursts"]) + tails())
        return fig

    def test_every_encrypting_pair_set_up_on_a_lossy_underlay_hears_each_other(self):
        setups = int(os.environ.get("LAN_LOSSY_SETUPS") or SETUPS)
        with Lab() as lab:
            self.lab = lab
            pair.service(lab)
            hosts = (lab.add_client("c1"), lab.add_client("c2"))
            dropped = drop_some_udp(lab, hosts)
            procs = []
            figures = []
            for n in range(setups):
                with self.subTest(setup=n, first="alice" if n % 2 == 0 else "bob"):
                    figures.append(self.setup_pair(n, hosts, procs))
            print("datagrams dropped at the switch: %s; set-ups that held %d of %d"
                  % (dropped(), len(figures), setups))
            self.assertEqual(setups, len(figures))


if __name__ == "__main__":
    netlab.main()
