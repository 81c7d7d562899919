"""The window and the network end to end: the program's window over the real worker object
(the driver tests/app/gui/gui_window_driver.cpp, offscreen, one timed action at a time)
clicks login, cancel, logout and closes the window while the name server or the index
server never answers, and each click returns at once with the window's event loop going
on; after each ending alert (refused login, login elsewhere, kick by the administrator, a
TAP device that cannot be opened) the client is let go of at once: tap1, the TAP
descriptor and the UDP socket are gone and so is the QR image, with the window still up.

    P-srv  eth0 198.18.0.1 index (index1/index2.lanweave.example)   198.18.0.11:1800 rs1
             |
    P-hub  bridge "ul" 198.18.0.0/15
             |
    P-c1   eth0 198.18.1.1   gui_window_driver  ->  tap1 10.1.0.5/24
           (with a silent resolver: 127.0.0.53 takes every query and answers none)
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group  # noqa: E402
from test_gui_login import VIP, holds_tun, poll, tap1_inet  # noqa: E402

# A click that waits on the network takes 10 to 30 s; one that does not, milliseconds.
CLICK_BOUND_MS = 1500
TICK_BOUND_MS = 1000
ANSWER = re.compile(r"@@ ([^\n]*)\n")


class Window:
    """The driver in c1 and its command file: do() appends a command and returns the
    driver's answer to it."""

    def __init__(self, lab, host, driver, prefix=()):
        self.host = host
        self.home = os.path.join(lab.workdir, "home")
        for d in (self.home, os.path.join(self.home, "Documents"), os.path.join(self.home, "run")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.qr = os.path.join(self.home, "Documents", "qrimg.png")
        self.commands = os.path.join(self.home, "commands")
        open(self.commands, "w").close()
        env = {"HOME": self.home, "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
               "QT_QPA_PLATFORM": "offscreen", "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-bus")}
        self.p = host.spawn(list(prefix) + [driver, self.commands], name="gui", env=env)
        self.answers = 0
        self.wait_answer(20)    # "ready"

    def wait_answer(self, timeout):
        """The driver's next answer line, waiting at most timeout seconds (50 ms looks)."""
        for _ in range(int(timeout / 0.05) + 1):
            running = self.p.alive()
            found = ANSWER.findall(self.p.output())
            if len(found) > self.answers:
                self.answers += 1
                return found[self.answers - 1]
            if not running:
                break
            time.sleep(0.05)
        raise TimeoutError("no answer %d from the driver (%s):\n%s" % (
            self.answers + 1, "running" if self.p.alive() else "exited",
            self.p.output()[-4000:]))

    def do(self, command, timeout=45):
        with open(self.commands, "a") as f:
            f.write(command + "\n")
        return self.wait_answer(timeout)

    def state(self):
        return dict(kv.split("=", 1) for kv in self.do("state").split()[1:])

    def shot(self, name):
        self.do("shot " + os.path.join(self.home, name + ".png"))

    def udp_ports(self):
        """The lines of ss about bound, unconnected UDP sockets of the driver's process:
        the client's own port. (A look-up abandoned with its client keeps its connected
        socket to the name server until it ends on its own.)"""
        out = self.host.run(["ss", "-uanp"]).stdout
        return [l for l in out.splitlines()
                if l.startswith("UNCONN") and "pid=%d," % self.p.pid in l]


class GuiNetworkTest(unittest.TestCase):
    def setUp(self):
        self.driver = netlab.program("gui_window_driver")
        if not self.driver:
            self.skipTest("GUI driver not built")

    def start(self, lab, user=None):
        svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {
            "alice": user or {"password": "pw", "ip": VIP}})})
        return svc, lab.add_client("c1")

    def assertQuick(self, answer, action):
        m = re.match(r"%s ms=(\d+) tick_ms=(-?\d+)$" % action, answer)
        self.assertTrue(m, answer)
        ms, tick = int(m.group(1)), int(m.group(2))
        self.assertLess(ms, CLICK_BOUND_MS, answer)
        self.assertGreaterEqual(tick, 0, "the event loop did not tick after: " + answer)
        self.assertLess(tick, TICK_BOUND_MS, answer)

    def test_with_a_silent_resolver_login_cancel_and_close_return_at_once(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            dns = c1.silent_resolver()
            w = Window(lab, c1, self.driver)
            self.assertQuick(w.do("login g1 alice pw"), "login")
            self.assertTrue(dns.wait_query(5), "no look-up of an index host started")
            self.assertEqual(w.state()["top"], "overlay")
            w.shot("silent-resolver-logging-in")
            self.assertQuick(w.do("cancel"), "cancel")
            s = w.state()
            self.assertEqual((s["top"], s["form"], s["alerts"]), ("form", "1", "0"))
            self.assertEqual(w.udp_ports(), [])     # the cancelled client is gone

            self.assertQuick(w.do("login g1 alice pw"), "login")
            self.assertQuick(w.do("close"), "close")
            self.assertEqual(w.wait_answer(5), "closed")
            self.assertEqual(w.p.wait(10), 0, w.p.output()[-3000:])
            self.assertEqual(svc.records(ev="rx", msg="Register"), [])

    def test_with_a_silent_index_server_every_click_returns_at_once(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            svc.index_mode("silent")
            w = Window(lab, c1, self.driver)
            self.assertQuick(w.do("login g1 alice pw"), "login")
            time.sleep(1)     # the query is sent and waits for its answer
            self.assertQuick(w.do("cancel"), "cancel")
            self.assertEqual(w.state()["top"], "form")

            # Online, then the server quits while the index server is silent: the client's
            # new query waits, and the logout (or the cancel of the overlay that the
            # monitor may have put up meanwhile) must not wait with it.
            svc.index_mode("normal")
            self.assertQuick(w.do("login g1 alice pw"), "login")
            self.assertTrue(w.do("await 30").startswith("info "))
            svc.index_mode("silent")
            svc.server_quit("alice")
            time.sleep(0.3)
            answer = w.do("logout")
            if answer == "logout missing":
                answer = w.do("cancel")
            self.assertQuick(answer, answer.split()[0])
            self.assertEqual(tap1_inet(c1), "")
            self.assertFalse(holds_tun(w.p.pid))

            self.assertQuick(w.do("login g1 alice pw"), "login")
            time.sleep(1)
            self.assertQuick(w.do("close"), "close")
            self.assertEqual(w.p.wait(10), 0, w.p.output()[-3000:])

    def test_every_ending_alert_lets_go_of_the_client_at_once(self):
        cases = [
            # name, the stand-in's user, how the login ends, the alert, a prefix
            ("refused login", {"password": "pw", "ip": VIP, "refuse": {"code": "01"}},
             None, "用户名或密码错误", ()),
            ("login elsewhere", None, lambda svc: svc.kick_out_you("alice", mode="1"),
             "此账户在其他地方登录", ()),
            ("kick by the administrator", None, lambda svc: svc.tm_kick_off_you("alice"),
             "此账户被管理员强制下线", ()),
            ("TAP device cannot be opened", None, None, "VPN设备打开失败",
             ("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin")),
        ]
        for name, user, end, alert, prefix in cases:
            with self.subTest(name), Lab() as lab:
                svc, c1 = self.start(lab, user)
                w = Window(lab, c1, self.driver, prefix=prefix)
                w.do("login g1 alice pw")
                if end:
                    self.assertTrue(w.do("await 30").startswith("info "))
                    self.assertIn("inet %s/24" % VIP, tap1_inet(c1))
                    self.assertTrue(holds_tun(w.p.pid))
                    self.assertEqual(w.state()["qr"], "0600")
                    end(svc)
                self.assertEqual(w.do("await-alert 30"), "alert " + alert)
                w.shot("alert")
                s = w.state()
                self.assertEqual((s["top"], s["form"], s["qr"]), ("form", "1", "none"))
                # Released by the time the alert is up: the device, its descriptor and the
                # client's UDP port are gone while the window stays.
                self.assertEqual(tap1_inet(c1), "")
                self.assertFalse(holds_tun(w.p.pid))
                self.assertEqual(w.udp_ports(), [])
                self.assertTrue(w.p.alive())
                self.assertEqual(w.do("dismiss"), "dismiss n=1")
                w.do("close")
                self.assertEqual(w.p.wait(10), 0, w.p.output()[-3000:])


if __name__ == "__main__":
    netlab.main()
