"""The command line of every script in tools/, run by its path as the README shows
(`tools/X --help`), so that a script without its executable mode fails here: --help and -h
print its usage on standard output and exit 0; an argument it does not take prints the
usage on standard error and exits 2. No script may start its work on either: each runs in
an empty scratch folder with the commands that work would need (the build, the package
tools, the network and file capability tools) replaced by stubs that record that they were
called. The stubs of the interpreters hand the script itself, named by its "#!" line, to
the real one; any other use of them is work."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("LAN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOOLS = os.path.join(SOURCE, "tools")

# What each script's work would start with; "cat" (the usage) and "id" are left alone.
STUBBED = ["bash", "python3", "cmake", "ctest", "make", "apt-get", "dpkg-query", "sudo",
           "ip", "setcap", "chown", "chmod", "groupadd", "getent", "usermod"]

# (script, arguments it does not take): every script in tools/ has a row.
SCRIPTS = [
    ("demo.sh", [["--no-such-option"], ["extra"], ["--help", "extra"]]),
    ("test.sh", [["--no-such-option"], ["extra"], ["-h", "-h"]]),
    ("setup.sh", [["--no-such-option"], ["extra"]]),
    ("grant-tap-capability.sh", [["--no-such-option"], ["-x", "lanweave"],
                                 ["/usr/local/bin/pelto-gui", "-g"],
                                 ["/usr/local/bin/pelto-gui", "lanweave", "extra"],
                                 ["--help", "extra"]]),
    ("make_loading_gif.py", [["--no-such-option"], [], ["a.gif", "b.gif"]]),
    ("make_icon.py", [["--no-such-option"], ["48"], ["big", "icon.png"], ["8", "icon.png"],
                      ["48", "icon.png", "extra"]]),
]
# The interpreters the scripts' "#!" lines name through env, found on PATH.
INTERPRETERS = ["bash", "python3"]
RUN_SECONDS = 20


def scratch_folder(test, prefix):
    """A scratch folder removed after the test, with an empty "stubs" folder in it; returns
    both paths."""
    scratch = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(scratch.cleanup)
    stubs = os.path.join(scratch.name, "stubs")
    os.mkdir(stubs)
    return scratch.name, stubs


class ScriptArgumentsTest(unittest.TestCase):
    def setUp(self):
        root, self.stubs = scratch_folder(self, "lan-tools-")
        self.work = os.path.join(root, "work")
        self.calls = os.path.join(root, "calls")
        os.mkdir(self.work)
        for name in STUBBED:
            path = os.path.join(self.stubs, name)
            real = shutil.which(name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
                if real and name in INTERPRETERS:
                    f.write("case \"$1\" in '%s'/*) exec '%s' \"$@\" ;; esac\n" % (TOOLS, real))
                f.write("echo %s \"$@\" >> '%s'\nexit 97\n" % (name, self.calls))
            os.chmod(path, stat.S_IRWXU)

    def run_script(self, script, args):
        # Each run starts from an empty folder and no recorded calls.
        if os.path.exists(self.calls):
            os.unlink(self.calls)
        shutil.rmtree(self.work)
        os.mkdir(self.work)
        path = os.path.join(TOOLS, script)
        env = {"PATH": self.stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.work, "LC_ALL": "C"}
        if not os.access(path, os.X_OK):
            self.fail("tools/%s cannot be run by its path: it is not executable" % script)
        return subprocess.run([path] + args, cwd=self.work, env=env,
                              capture_output=True, text=True, timeout=RUN_SECONDS)

    def assertDidNoWork(self, what):
        calls = open(self.calls).read() if os.path.exists(self.calls) else ""
        self.assertEqual(calls, "", "%s started its work" % what)
        self.assertEqual(os.listdir(self.work), [], "%s wrote files" % what)

    def test_every_script_has_a_row(self):
        scripts = sorted(n for n in os.listdir(TOOLS) if n.endswith((".sh", ".py")))
        self.assertEqual(scripts, sorted(s for s, _ in SCRIPTS))

    def test_help_prints_the_usage_and_exits_0(self):
        for script, _ in SCRIPTS:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    r = self.run_script(script, [flag])
                    what = "%s %s" % (script, flag)
                    self.assertEqual(r.returncode, 0, "%s: %s" % (what, r.stderr))
                    self.assertTrue(r.stdout.startswith("usage: tools/%s" % script), r.stdout)
                    self.assertEqual(r.stderr, "")
                    self.assertDidNoWork(what)

    def test_an_argument_it_does_not_take_prints_the_usage_and_exits_2(self):
        for script, bad in SCRIPTS:
            for args in bad:
                with self.subTest(script=script, args=args):
                    r = self.run_script(script, args)
                    what = "%s %s" % (script, " ".join(args))
                    self.assertEqual(r.returncode, 2, "%s: %s%s" % (what, r.stdout, r.stderr))
                    self.assertTrue(r.stderr.startswith("usage: tools/%s" % script), r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertDidNoWork(what)


class SetupWaitsForThePackageLockTest(unittest.TestCase):
    """tools/setup.sh with every package missing, in a scratch folder whose package tools
    are stubs. The stub apt-get finds the locks held as while another apt-get runs: its
    first update fails on the lock of the package lists (apt-get's lock wait does not cover
    that one), and an install fails at once as the real one does ("Could not get lock",
    exit 100) unless it is told to wait for the package lock, which is then given up."""

    APT_GET = """#!/bin/sh
echo "$*" >> '%(calls)s'
wait="" last=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) shift; case "$1" in DPkg::Lock::Timeout=*) wait="${1#*=}" ;; esac ;;
    update | install) [ -n "$last" ] || last="$1" ;;
  esac
  shift
done
case "$last" in
  update)
    if [ ! -e '%(calls)s.updated' ]; then
      : > '%(calls)s.updated'
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      exit 100
    fi ;;
  *)
    if [ -z "$wait" ]; then
      echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
      exit 100
    fi
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend" ;;
esac
exit 0
"""

    def setUp(self):
        self.root, self.stubs = scratch_folder(self, "lan-setup-")
        self.calls = os.path.join(self.root, "apt-get-calls")
        scripts = {
            "apt-get": self.APT_GET % {"calls": self.calls},
            "dpkg-query": "#!/bin/sh\nexit 1\n",   # nothing is installed
            "id": "#!/bin/sh\necho 0\n",           # as root: no sudo
        }
        for name, text in scripts.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)

    def test_it_waits_a_bounded_time_for_the_lock_and_says_so(self):
        env = {"PATH": self.stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.root, "LC_ALL": "C"}
        r = subprocess.run([os.path.join(TOOLS, "setup.sh")], cwd=self.root, env=env,
                           capture_output=True, text=True, timeout=RUN_SECONDS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = open(self.calls).read().splitlines()
        # The update is tried again once the lists are free.
        self.assertEqual(["update", "update", "install"], [c.split()[2] for c in calls], calls)
        self.assertIn("another apt-get holds the package lists; waiting", r.stdout)
        self.assertIn("cmake", calls[-1].split())
        waits = set()
        for call in calls:
            words = call.split()
            self.assertEqual("-o", words[0], call)
            name, _, value = words[1].partition("=")
            self.assertEqual("DPkg::Lock::Timeout", name, call)
            waits.add(int(value))
        self.assertEqual(1, len(waits), calls)
        wait = waits.pop()
        # Long enough for an upgrade that a fresh machine starts, and not forever (-1).
        self.assertGreaterEqual(wait, 60)
        self.assertLessEqual(wait, 3600)
        self.assertIn("setup: waits up to %d s for the package lock" % wait, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
