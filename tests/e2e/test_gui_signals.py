"""The windowed program itself (pelto-gui) on a virtual X display, used as a person would:
the saved group and user in the form, a click on the login button, the information view;
then SIGTERM, SIGINT or SIGHUP (a desktop session that ends, a terminal closed) ends it the
way closing the window does: "UserQuit" reaches the server, tap1 and the QR image go, and
the program ends with status 0.

    P-srv  eth0 198.18.0.1 index (index1/index2.lanweave.example)   198.18.0.11:1800 rs1
             |
    P-hub  bridge "ul" 198.18.0.0/15
             |
    P-c1   eth0 198.18.1.1   Xvfb :N, pelto-gui (alice, empty password)  ->  tap1 10.1.0.5/24
"""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import xscreen  # noqa: E402
from netlab import Lab, group  # noqa: E402
from test_gui_login import VIP, poll, tap1_inet  # noqa: E402

LOGIN_BLUE = (0x3b, 0x82, 0xc4)    # the login button's face
SHOTS = os.environ.get("LAN_GUI_SHOTS")   # a folder to keep the pictures in, when set


class GuiSignalTest(unittest.TestCase):
    def setUp(self):
        self.program = netlab.program("pelto-gui")
        if not self.program:
            self.skipTest("pelto-gui not built")
        why = xscreen.available()
        if why:
            self.skipTest(why)

    def home(self, lab):
        home = os.path.join(lab.workdir, "home")
        conf = os.path.join(home, ".config", "lanweave")
        for d in (home, os.path.join(home, "Documents"), os.path.join(home, "run"), conf):
            os.makedirs(d, mode=0o700, exist_ok=True)
        # The form as a returning user finds it: the group and user of the last login.
        with open(os.path.join(conf, "pelto-gui.ini"), "w") as f:
            f.write("[General]\nGROUP=g1\nUSER=alice\n")
        return {"HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus")}

    def shot(self, screen, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            screen.save(os.path.join(SHOTS, name + ".png"))

    def test_each_stop_signal_ends_the_program_like_closing_its_window(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name), Lab() as lab:
                svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {
                    "alice": {"password": "", "ip": VIP}})})
                c1 = lab.add_client("c1")
                screen = xscreen.XScreen(c1)
                env = self.home(lab)
                qr = os.path.join(env["HOME"], "Documents", "qrimg.png")
                p = c1.spawn([self.program], name="pelto-gui", env=screen.env(env))
                at = screen.wait_for(LOGIN_BLUE)
                self.assertIsNotNone(at, "no login button on the screen:\n" + p.output())
                self.shot(screen, "signal-form")
                screen.click(*at)
                svc.wait_member("alice", timeout=30)
                # Within 10 s: 100 looks, 100 ms apart.
                self.assertTrue(poll(lambda: "inet %s/24" % VIP in tap1_inet(c1), 100, 0.1))
                self.assertTrue(poll(lambda: os.path.exists(qr), 100, 0.1))
                self.shot(screen, "signal-online")
                self.assertEqual(svc.records(ev="rx", msg="UserQuit"), [])

                p.signal(sig)
                self.assertEqual(p.wait(10), 0, p.output()[-3000:])
                quit_ = svc.wait_record(ev="rx", msg="UserQuit", timeout=5)
                self.assertEqual(quit_["fields"][:2], ["g1", "alice"])
                self.assertIn("windowWillClose", p.output())
                self.assertEqual(tap1_inet(c1), "")
                self.assertFalse(os.path.exists(qr))


if __name__ == "__main__":
    netlab.main()
