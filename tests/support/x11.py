"""The virtual display the tests run the program on: Xvfb started on a number it picks
itself, windows found by name, a picture of the screen, and a window asked to close the way
a window manager asks (WM_DELETE_WINDOW), which xdotool cannot send."""
import ctypes
import os
import subprocess


def start_xvfb(*args):
    """Xvfb (1280x800, no TCP) with extra `args`; answers the process and the display name."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", *args],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    try:
        while not number.endswith(b"\n"):  # the number and the newline may come apart
            chunk = os.read(r, 16)
            if not chunk:
                xvfb.wait()
                raise RuntimeError("Xvfb did not start")
            number += chunk
    finally:
        os.close(r)
    return xvfb, ":" + number.decode().strip()


def windows(display, name, visible_only=True):
    """The ids of the windows whose name matches the pattern `name`."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", name]
    out = subprocess.run(args, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    return [int(x) for x in out.stdout.split()]


def screenshot(display, path):
    try:
        from PIL import ImageGrab
        ImageGrab.grab(xdisplay=display).save(path)
        return True
    except Exception as e:  # a missing picture is not a failure of the program
        print(f"note: no screenshot {path}: {e}", flush=True)
        return False


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


_CLIENT_MESSAGE = 33


class Connection:
    """An Xlib connection to the display, open for the rest of the run."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")

    def close_window(self, window):
        """Asks the window to close, as its close button in the window manager's frame does."""
        x, d = self.x, self.display
        ev = _ClientMessage(type=_CLIENT_MESSAGE, send_event=1, display=d, window=window,
                            message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
        ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
        x.XFlush(d)
