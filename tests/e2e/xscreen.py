"""A virtual X display for end-to-end tests of the windowed program as a person uses it:
Xvfb started in a lab namespace, pictures of its screen, and clicks through the XTEST
extension (libX11 and libXtst through ctypes, no other tool). Test infrastructure only.

    screen = XScreen(c1)                 # Xvfb in c1's namespace; the lab stops it
    p = c1.spawn([program], env=screen.env(home_env))
    screen.wait_for(LOGIN_BLUE)          # (x, y) of the middle of that colour, or None
    screen.click(x, y); screen.save("shot.png"); screen.close()
"""

import ctypes
import ctypes.util
import fcntl
import os
import select
import shutil
import struct
import time
import zlib

WIDTH, HEIGHT = 800, 600


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def _libs():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    return x11, xtst


def available():
    """None when a virtual display can be made here, else the reason why not."""
    if shutil.which("Xvfb") is None:
        return "needs Xvfb"
    try:
        _libs()
    except OSError as e:
        return "needs libX11 and libXtst: %s" % e
    return None


def png(width, height, rgb):
    """A PNG file's bytes for rows of RGB bytes."""
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


class XScreen:
    """Xvfb on a free display number, started in host's namespace (the window connects
    through the socket file in /tmp/.X11-unix, which every namespace shares)."""

    def __init__(self, host, timeout=10.0):
        self.x11, self.xtst = _libs()
        self.proc = None
        self.display = None
        # Tests run side by side, and two servers started at once on one number can both
        # think they hold it (the lock file of each is made through a temporary file of the
        # same name). So the tests pick their numbers one at a time, under a lock on the
        # socket folder that every display shares, each until its server holds its number.
        sockets = "/tmp/.X11-unix"
        os.makedirs(sockets, exist_ok=True)
        folder = os.open(sockets, os.O_RDONLY | os.O_DIRECTORY)
        try:
            deadline = time.monotonic() + 6 * timeout
            while True:
                try:
                    fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= deadline:
                        raise RuntimeError("another test holds %s's lock" % sockets)
                    time.sleep(0.05)
            for n in range(140, 240):
                if not (os.path.exists("/tmp/.X%d-lock" % n)
                        or os.path.exists("%s/X%d" % (sockets, n))) and self._start(host, n, timeout):
                    break
            else:
                raise RuntimeError("no free display number for Xvfb")
        finally:
            os.close(folder)   # and with it the lock
        self.name = ":%d" % self.number
        self.display = self.x11.XOpenDisplay(self.name.encode())
        if not self.display:
            raise RuntimeError("Xvfb %s does not take a connection: %s"
                               % (self.name, self.proc.output()))
        self.root = self.x11.XDefaultRootWindow(self.display)
        host.lab.peers.append(self)

    def _start(self, host, number, timeout):
        """True once Xvfb serves display number (it writes the number to -displayfd when
        it is ready); False when it ended without it (another server has it)."""
        r, w = os.pipe()
        try:
            self.proc = host.spawn(["Xvfb", ":%d" % number, "-displayfd", str(w),
                                    "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                                    "-nolisten", "tcp"], name="xvfb", pass_fds=(w,))
            os.close(w)
            w = None
            said = b""
            deadline = time.monotonic() + timeout
            while not said.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise RuntimeError("Xvfb :%d did not come up: %s"
                                       % (number, self.proc.output()))
                chunk = os.read(r, 16)
                if not chunk:   # it ended: the display is another server's
                    self.proc.wait(timeout)
                    return False
                said += chunk
            self.number = int(said)
            return True
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def env(self, base=None):
        """base with the window's platform set to this display."""
        env = dict(base or {})
        env.update({"DISPLAY": self.name, "QT_QPA_PLATFORM": "xcb"})
        return env

    def grab(self):
        """The screen as RGB bytes, WIDTH x HEIGHT."""
        img = self.x11.XGetImage(self.display, self.root, 0, 0, WIDTH, HEIGHT,
                                 ctypes.c_ulong(0xffffffff).value, 2)   # ZPixmap
        if not img:
            raise RuntimeError("XGetImage failed")
        im = img.contents
        if im.bits_per_pixel != 32:
            raise RuntimeError("unexpected %d bits per pixel" % im.bits_per_pixel)
        raw = ctypes.string_at(im.data, im.bytes_per_line * HEIGHT)
        rgb = bytearray(WIDTH * HEIGHT * 3)
        for y in range(HEIGHT):
            row = raw[y * im.bytes_per_line:y * im.bytes_per_line + WIDTH * 4]
            out = rgb[y * WIDTH * 3:(y + 1) * WIDTH * 3]
            out[0::3], out[1::3], out[2::3] = row[2::4], row[1::4], row[0::4]
            rgb[y * WIDTH * 3:(y + 1) * WIDTH * 3] = out
        return bytes(rgb)

    def save(self, path):
        with open(path, "wb") as f:
            f.write(png(WIDTH, HEIGHT, self.grab()))
        return path

    def find(self, color):
        """The middle of the bounding box of the pixels of color (r, g, b), or None."""
        rgb = self.grab()
        want = bytes(color)
        xs, ys = [], []
        for y in range(HEIGHT):
            row = rgb[y * WIDTH * 3:(y + 1) * WIDTH * 3]
            i = row.find(want)
            while i >= 0:
                if i % 3 == 0:
                    xs.append(i // 3)
                    ys.append(y)
                i = row.find(want, i + 1)
        if not xs:
            return None
        return ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)

    def wait_for(self, color, timeout=20.0, pause=0.2):
        """find(color) once it shows, looking at most timeout / pause + 1 times."""
        for _ in range(int(timeout / pause)):
            at = self.find(color)
            if at:
                return at
            time.sleep(pause)
        return self.find(color)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None
