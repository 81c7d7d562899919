"""The command line of every program, run as a person runs it: --help and -h print its
usage on standard output and exit 0; an argument it does not take prints the same usage on
standard error and exits 2. Neither needs a window system, nor writes a file: each run has
no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM and an empty home and scratch folder of its
own, so that the windowed program cannot get as far as its window."""

import os
import subprocess
import tempfile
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


class ProgramArgumentsTest(unittest.TestCase):
    def run_program(self, name, args):
        path = os.environ[variable(name)]
        with tempfile.TemporaryDirectory(prefix="lan-programs-") as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                   "XDG_CONFIG_HOME": os.path.join(home, ".config"), "LC_ALL": "C"}
            for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
                if sanitizer in os.environ:
                    env[sanitizer] = os.environ[sanitizer]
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

if __name__ == "__main__":
    unittest.main(verbosity=2)
