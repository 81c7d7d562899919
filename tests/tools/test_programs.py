"""The command line of every program, run as a person runs it: --help and -h print its
usage on standard output and exit 0; an argument it does not take prints the same usage on
standard error and exits 2. Neither needs a window system, nor writes a file: each run has
no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM and an empty home and scratch folder of its
own, so that the windowed program cannot get as far as its window. Without them the
windowed program says that it needs a display and exits 1, and so it does, naming the
display, where the one it is given cannot be reached (nothing there, or a socket that
accepts and never answers); on Qt's offscreen platform it needs none, and a stop signal
ends it with status 0 and all of its output delivered."""

import contextlib
import fcntl
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

# (program, arguments it does not take); its path comes in LAN_PROGRAM_<name> ("-" as "_").
PROGRAMS = [
    ("pelto", [["--no-such-option"], ["-x"], [], ["--help", "extra"], ["a", "b", "c"]]),
    ("shmlog_viewer", [["--no-such-option"], ["-x"], ["-f", "-x"], ["a", "b"],
                       ["--help", "extra"], ["-f", "--help"]]),
    ("pelto-gui", [["--no-such-option"], ["-x"], ["extra"], ["--help", "extra"],
                   ["-platform", "offscreen"]]),
]
RUN_SECONDS = 20


def variable(name):
    return "LAN_PROGRAM_" + name.replace("-", "_")


def clean_env(home):
    """No window system, a home of the run's own; the sanitizers' options kept."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "LC_ALL": "C"}
    for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if sanitizer in os.environ:
            env[sanitizer] = os.environ[sanitizer]
    return env


def catches(pid, signo):
    """Whether the process has a handler in place for signo (its SigCgt mask)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signo - 1) & 1)
    except OSError:
        pass
    return False


class ProgramArgumentsTest(unittest.TestCase):
    def run_program(self, name, args, extra_env=None):
        path = os.environ[variable(name)]
        with tempfile.TemporaryDirectory(prefix="lan-programs-") as home:
            env = dict(clean_env(home), **(extra_env or {}))
            r = subprocess.run([path] + args, cwd=home, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=RUN_SECONDS)
            self.assertEqual(os.listdir(home), [],
                             "%s %s wrote files" % (name, " ".join(args)))
        return r

    def built(self, name):
        if not os.environ.get(variable(name)):
            self.skipTest("%s not built" % name)

    def test_help_prints_the_usage_and_exits_0(self):
        for name, _ in PROGRAMS:
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag):
                    self.built(name)
                    r = self.run_program(name, [flag])
                    self.assertEqual(r.returncode, 0, "%s %s: %s" % (name, flag, r.stderr))
                    self.assertRegex(r.stdout, r"^[Uu]sage: \S*%s " % name)
                    self.assertIn("--help", r.stdout)
                    self.assertEqual(r.stderr, "")

    def test_an_argument_it_does_not_take_prints_the_usage_and_exits_2(self):
        for name, bad in PROGRAMS:
            with self.subTest(program=name):
                self.built(name)
                usage = self.run_program(name, ["--help"]).stdout
                for args in bad:
                    with self.subTest(args=args):
                        r = self.run_program(name, args)
                        what = "%s %s" % (name, " ".join(args))
                        self.assertEqual(r.returncode, 2,
                                         "%s: %s%s" % (what, r.stdout, r.stderr))
                        self.assertEqual(r.stderr, usage, what)
                        self.assertEqual(r.stdout, "", what)


class WindowedProgramDisplayTest(unittest.TestCase):
    """pelto-gui decides before Qt starts whether Qt can reach a window system: Qt itself
    would end the program with an abort."""

    def setUp(self):
        if not os.environ.get(variable("pelto-gui")):
            self.skipTest("pelto-gui not built")

    def test_without_a_display_it_says_so_in_one_line_and_exits_1(self):
        rows = [
            {},
            {"DISPLAY": "", "WAYLAND_DISPLAY": ""},
            # X11 chosen, and no X display.
            {"QT_QPA_PLATFORM": "xcb", "WAYLAND_DISPLAY": "wayland-0"},
            {"QT_QPA_PLATFORM": "xcb:nograb;;xcb"},
        ]
        for extra in rows:
            with self.subTest(env=extra):
                r = ProgramArgumentsTest.run_program(self, "pelto-gui", [], extra)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn("needs a display", lines[0])
                self.assertIn("DISPLAY", lines[0].replace("WAYLAND_DISPLAY", ""))
                self.assertIn("WAYLAND_DISPLAY", lines[0])

    @contextlib.contextmanager
    def local_display_number(self):
        """A display number with no X socket, its file nor its abstract name, held against
        the tests that start displays (they pick theirs under the same lock)."""
        folder = "/tmp/.X11-unix"
        if not os.path.isdir(folder):
            if os.geteuid() != 0:
                self.skipTest("no %s, which only root should make" % folder)
            os.mkdir(folder)
            os.chmod(folder, 0o1777)
        fd = os.open(folder, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            for number in range(150, 400):
                path = "%s/X%d" % (folder, number)
                if os.path.lexists(path):
                    continue
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    try:
                        probe.connect("\0" + path)
                        continue
                    except OSError:
                        pass
                yield number, path
                return
            self.fail("no free display number")
        finally:
            os.close(fd)

    def run_unreachable(self, extra):
        """pelto-gui where its display cannot be reached: one line, exit 1, in 10 s."""
        start = time.monotonic()
        r = ProgramArgumentsTest.run_program(self, "pelto-gui", [], extra)
        seconds = time.monotonic() - start
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertLess(seconds, 10, lines[0])
        self.assertIn("run it in a desktop session", lines[0])
        return lines[0]

    def test_a_display_that_cannot_be_reached_is_named_in_one_line_with_exit_1(self):
        # Nothing listens at the display; or something accepts and never answers, where
        # Qt would wait for ever.
        with self.local_display_number() as (number, path):
            with self.subTest(display="nothing at :%d" % number):
                line = self.run_unreachable({"DISPLAY": ":%d" % number})
                self.assertIn("the X display :%d (DISPLAY)" % number, line)
                self.assertIn("nothing listens at %s" % path, line)
            with self.subTest(display="a socket at :%d that never answers" % number):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
                    silent.bind(path)
                    try:
                        silent.listen(4)
                        line = self.run_unreachable({"DISPLAY": ":%d.0" % number})
                    finally:
                        os.unlink(path)
                self.assertIn("the X display :%d.0 (DISPLAY)" % number, line)
                self.assertIn("did not answer within", line)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
            for number in range(150, 400):
                try:
                    silent.bind(("127.0.0.1", 6000 + number))
                    break
                except OSError:
                    continue
            else:
                self.fail("no free display port on loopback")
            display = "127.0.0.1:%d" % number
            with self.subTest(display="nothing at " + display):
                line = self.run_unreachable({"DISPLAY": display})
                self.assertIn("the X display %s (DISPLAY)" % display, line)
                self.assertIn("nothing listens at 127.0.0.1 port %d" % (6000 + number), line)
            with self.subTest(display="a port at %s that never answers" % display):
                silent.listen(4)
                line = self.run_unreachable({"DISPLAY": display})
                self.assertIn("did not answer within", line)
        with tempfile.TemporaryDirectory(prefix="lan-runtime-") as runtime:
            with self.subTest(display="a Wayland name with no socket"):
                line = self.run_unreachable({"WAYLAND_DISPLAY": "wayland-77",
                                             "XDG_RUNTIME_DIR": runtime})
                self.assertIn("the Wayland display wayland-77 (WAYLAND_DISPLAY): no compositor "
                              "listens at %s/wayland-77" % runtime, line)

    def test_offscreen_it_runs_and_a_stop_ends_it_with_all_its_output(self):
        # The program ends through _exit, which writes out no stream: what stands in its
        # standard output's buffer at the end (the client's last lines, its teardown among
        # them, when it ran) reaches the pipe only through the program's own flush. The
        # shim leaves a line in that buffer before main.
        shim = os.environ.get("LAN_EXIT_SHIM")
        if not shim:
            self.skipTest("no exit shim built")
        with tempfile.TemporaryDirectory(prefix="lan-programs-") as home:
            env = dict(clean_env(home), QT_QPA_PLATFORM="offscreen", EXIT_SHIM="line",
                       LD_PRELOAD=shim)
            # The shim comes before the sanitizer runtime in the sanitizer tree.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            p = subprocess.Popen([os.environ[variable("pelto-gui")]], cwd=home, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            try:
                # The window is up once its stop handler is: at most 60 s, a sanitizer
                # build on a busy machine.
                for _ in range(600):
                    if catches(p.pid, signal.SIGTERM) or p.poll() is not None:
                        break
                    time.sleep(0.1)
                self.assertTrue(catches(p.pid, signal.SIGTERM), "no stop handler in place")
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
        self.assertEqual(p.returncode, 0, out + err)
        self.assertIn("signal 15: closing the window", err)
        self.assertIn("written before main by the exit shim\n", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
