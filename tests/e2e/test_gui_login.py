"""The windowed program end to end: its window over the real worker object (the driver
tests/app/gui/gui_login_driver.cpp, offscreen) types a login into the form in a test
namespace, logs in through the stand-in and shows the information view with the address
the server gave; closing the window makes the client say "UserQuit", and so does the
logout button, after which the same window logs in again. Without CAP_NET_ADMIN the login
ends in the TAP-failure alert; with the file capability that tools/grant-tap-capability.sh
gives, an unprivileged user gets the address again.

    P-srv  eth0 198.18.0.1 index (index1/index2.lanweave.example)   198.18.0.11:1800 rs1
             |
    P-hub  bridge "ul" 198.18.0.0/15
             |
    P-c1   eth0 198.18.1.1   gui_login_driver g1 alice pw  ->  tap1 10.1.0.5/24
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import Lab, group  # noqa: E402

VIP = "10.1.0.5"
SOURCE = os.environ.get("LAN_SOURCE_DIR") or os.path.join(netlab.HERE, "..", "..")
NOBODY = 65534


def tap1_inet(host):
    r = host.run(["ip", "-o", "-4", "addr", "show", "dev", "tap1"], check=False)
    return r.stdout if r.returncode == 0 else ""


def holds_tun(pid):
    """True while the process has the TAP clone device open."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == "/dev/net/tun":
                return True
        except OSError:
            pass
    return False


def poll(fn, polls, pause):
    """fn's first true answer, asking at most polls + 1 times, pause seconds apart; else
    its last answer."""
    for _ in range(polls):
        found = fn()
        if found:
            return found
        time.sleep(pause)
    return fn()


class GuiLoginTest(unittest.TestCase):
    def setUp(self):
        self.driver = netlab.program("gui_login_driver")
        if not self.driver:
            self.skipTest("GUI driver not built")

    def start(self, lab):
        svc = lab.start_service(groups={"g1": group("10.1.0.0/24", {
            "alice": {"password": "pw", "ip": VIP}})})
        return svc, lab.add_client("c1")

    def home(self, lab, name, uid=0):
        """A home with an empty Documents folder (the client then runs on its defaults)
        and a runtime folder, owned by uid."""
        home = os.path.join(lab.workdir, name)
        for d in (home, os.path.join(home, "Documents"), os.path.join(home, "run")):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chown(d, uid, uid)
        return {"HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"),
                "QT_QPA_PLATFORM": "offscreen", "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus")}

    def drive(self, lab, c1, env, prefix=(), driver=None, then=()):
        shot = os.path.join(env["HOME"], "window.png")
        close = os.path.join(env["HOME"], "close-now")
        p = c1.spawn(list(prefix) + [driver or self.driver, "g1", " alice ", "pw", shot, close,
                                     "40"] + list(then), name="gui", env=env)
        return p, close

    def test_login_shows_the_address_the_server_gave_and_close_says_user_quit(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            self.assertEqual(tap1_inet(c1), "")          # nothing before login
            env = self.home(lab, "home")
            p, close = self.drive(lab, c1, env)
            out = p.wait_output("info ", timeout=45)
            self.assertIn("info group=g1 user=alice ip=%s image=1" % VIP, out)
            reg = svc.wait_record(ev="rx", msg="Register", timeout=5)
            self.assertEqual(reg["fields"][:2], ["g1", "alice"])   # trimmed on the way
            self.assertIn("inet %s/24" % VIP, tap1_inet(c1))
            with open(os.path.join(env["HOME"], ".config", "lanweave", "pelto-gui.ini")) as f:
                conf = f.read()
            self.assertIn("IP=%s" % VIP, conf)
            self.assertNotIn("pw", conf)

            open(close, "w").close()
            self.assertEqual(p.wait(20), 0, p.output())
            self.assertIn("plthread stop", p.output())
            quit_ = svc.wait_record(ev="rx", msg="UserQuit", timeout=5)
            self.assertEqual(quit_["fields"][:2], ["g1", "alice"])
            self.assertEqual(tap1_inet(c1), "")

    def test_logout_says_user_quit_and_drops_the_device_then_the_window_logs_in_again(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            env = self.home(lab, "home")
            logout = os.path.join(env["HOME"], "logout-now")
            again = os.path.join(env["HOME"], "login-again")
            p, close = self.drive(lab, c1, env, then=[logout, again])
            out = p.wait_output("info ", timeout=45)
            self.assertIn("info group=g1 user=alice ip=%s image=1" % VIP, out)
            self.assertIn("inet %s/24" % VIP, tap1_inet(c1))
            self.assertTrue(holds_tun(p.pid))
            self.assertEqual(svc.records(ev="rx", msg="UserQuit"), [])

            open(logout, "w").close()     # the driver clicks the logout button
            out = p.wait_output("logout ", timeout=20)
            self.assertIn("logout info=0 form=1", out)
            # Within 5 s: 100 looks, 50 ms apart.
            quits = poll(lambda: svc.records(ev="rx", msg="UserQuit"), 100, 0.05)
            self.assertTrue(quits, p.output()[-3000:])
            self.assertEqual(quits[0]["fields"][:2], ["g1", "alice"])
            self.assertNotIn("inet %s/" % VIP, tap1_inet(c1))
            self.assertFalse(holds_tun(p.pid))
            self.assertTrue(p.alive())

            registers = len(svc.records(ev="rx", msg="Register"))
            open(again, "w").close()      # the driver clicks login on the same form
            out = p.wait_output(re.compile(r"logout info=.*\ninfo ", re.S), timeout=45)
            self.assertIn("info group=g1 user=alice ip=%s image=1" % VIP,
                          out[out.index("logout info="):])
            self.assertGreater(len(svc.records(ev="rx", msg="Register")), registers)
            self.assertIn("inet %s/24" % VIP, tap1_inet(c1))

            quits = len(svc.records(ev="rx", msg="UserQuit"))
            open(close, "w").close()
            self.assertEqual(p.wait(20), 0, p.output())
            svc.wait_record(ev="rx", msg="UserQuit", count=quits + 1, timeout=5)
            self.assertEqual(tap1_inet(c1), "")

    def test_without_cap_net_admin_the_login_ends_in_the_tap_alert(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            env = self.home(lab, "home")
            p, close = self.drive(lab, c1, env, prefix=["setpriv", "--bounding-set=-net_admin",
                                                        "--inh-caps=-net_admin"])
            out = p.wait_output("alert ", timeout=45)
            self.assertIn("alert VPN设备打开失败", out)
            open(close, "w").close()
            self.assertEqual(p.wait(20), 2, p.output())
            self.assertEqual(tap1_inet(c1), "")

    def test_the_file_capability_lets_an_unprivileged_user_log_in(self):
        with Lab() as lab:
            svc, c1 = self.start(lab)
            os.chmod(lab.workdir, 0o711)
            bindir = os.path.join(lab.workdir, "bin")
            os.makedirs(bindir)
            os.chmod(bindir, 0o755)
            driver = os.path.join(bindir, "gui_login_driver")
            shutil.copy(self.driver, driver)
            r = subprocess.run(["bash", os.path.join(SOURCE, "tools", "grant-tap-capability.sh"),
                                driver, "nogroup"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("cap_net_admin=ep", netlab.sh(["getcap", driver]).stdout)
            st = os.stat(driver)
            self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o750, NOBODY))

            env = self.home(lab, "home-nobody", uid=NOBODY)
            # Desktops leave the clone device open to all (mode 0666), as this one is:
            # the capability, not the file mode, is what the test is about.
            tun = os.path.join(env["HOME"], "tun")
            os.mknod(tun, 0o666 | stat.S_IFCHR, os.makedev(10, 200))
            os.chmod(tun, 0o666)
            with open(os.path.join(env["HOME"], "Documents", "stun.config"), "w") as f:
                f.write("TapDevice=%s\n" % tun)
            p, close = self.drive(lab, c1, env, driver=driver, prefix=[
                "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"])
            out = p.wait_output("info ", timeout=45)
            self.assertIn("ip=%s" % VIP, out)
            self.assertIn("inet %s/24" % VIP, tap1_inet(c1))
            open(close, "w").close()
            self.assertEqual(p.wait(20), 0, p.output())


if __name__ == "__main__":
    netlab.main()
