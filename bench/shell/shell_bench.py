"""What the program costs: start-up to first paint, the whole process tree's PSS (the
program, its web and network processes) idle with the window shown and hidden and while
tracking, and the CPU it uses while tracking with the window hidden. Under Xvfb on a
private bus with a stand-in tray host and notification daemon, as the end-to-end suite.

    dbus-run-session -- python3 bench/shell/shell_bench.py <program> <work dir> [cpu minutes]
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from desktop_bus import DesktopBus  # noqa: E402

PROGRAM, WORK = sys.argv[1], sys.argv[2]
CPU_MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 10
os.makedirs(WORK, exist_ok=True)

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stderr=subprocess.DEVNULL)
os.close(w)
number = b""
while not number.endswith(b"\n"):
    number += os.read(r, 16)
os.close(r)
display = ":" + number.decode().strip()
desktop = DesktopBus()


def environment(run):
    base = os.path.join(WORK, run)
    os.makedirs(os.path.join(base, "run"), mode=0o700, exist_ok=True)
    return dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", HOME=os.path.join(base, "home"),
                XDG_DATA_HOME=os.path.join(base, "data"), XDG_CONFIG_HOME=os.path.join(base, "config"),
                XDG_STATE_HOME=os.path.join(base, "state"), XDG_RUNTIME_DIR=os.path.join(base, "run"))


def tree(pid):
    kids = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/stat") as f:
                kids.setdefault(int(f.read().rsplit(") ", 1)[1].split()[1]), []).append(int(p))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def pss_mb(pid):
    parts = {}
    for p in tree(pid):
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            kb = next(int(l.split()[1]) for l in open(f"/proc/{p}/smaps_rollup") if l.startswith("Pss:"))
            parts[comm] = parts.get(comm, 0) + kb / 1024
        except (OSError, StopIteration):
            pass
    return sum(parts.values()), parts


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(") ", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def visible_window(env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"], env=env,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def painted():
    """The front end has drawn: the mark's orange is on the screen."""
    from PIL import ImageGrab
    img = ImageGrab.grab(xdisplay=display).crop((0, 0, 460, 650)).convert("RGB")
    return any(r > 180 and 60 < g < 130 and b < 60 for r, g, b in img.getdata())


def close_window(env):
    # the window manager's close: WM_DELETE_WINDOW through xdotool's key-less path is not
    # available, so the suite's helper sends it
    subprocess.run([sys.executable, "-c", CLOSE_SCRIPT, display], env=env, check=False)


CLOSE_SCRIPT = r"""
import ctypes, subprocess, sys
x = ctypes.CDLL("libX11.so.6"); x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]; x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class M(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(sys.argv[1].encode())
w = int(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"], capture_output=True,
                       text=True).stdout.split()[0])
e = M(type=33, send_event=1, display=d, window=w, message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
e.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, w, 0, 0, ctypes.byref(e)); x.XFlush(d)
"""


def stop(app):
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(30)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def report(label, pid):
    total, parts = pss_mb(pid)
    detail = ", ".join(f"{k} {v:.0f}" for k, v in sorted(parts.items()))
    print(f"{label:<34} PSS {total:6.1f} MB   ({detail})", flush=True)
    return total


try:
    # start-up to first paint (the first run warms the page cache of the libraries)
    times = []
    for i in range(4):
        env = environment(f"start-{i}")
        t0 = time.monotonic()
        app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mapped = None
        while time.monotonic() - t0 < 30:
            if mapped is None and visible_window(env):
                mapped = time.monotonic() - t0
            if mapped is not None and painted():
                break
            time.sleep(0.02)
        paint = time.monotonic() - t0
        if i:
            times.append((mapped, paint))
        if i == 3:
            time.sleep(10)
            report("idle, window shown", app.pid)
            close_window(env)
            time.sleep(10)
            report("idle, window hidden", app.pid)
        stop(app)
    times.sort(key=lambda t: t[1])
    print("start-up: window mapped {:.2f} s, first paint {:.2f} s (median of {}; runs {})".format(
        times[len(times) // 2][0], times[len(times) // 2][1], len(times),
        ", ".join(f"{p:.2f}" for _, p in times)), flush=True)

    # tracking: driven through the bridge by WebDriver, as the end-to-end suite does
    from shell_driver import Session  # noqa: E402
    env = environment("tracking")
    s = Session(PROGRAM, env, WORK)
    pid = s.program_pid(os.path.join(env["XDG_DATA_HOME"], "com.quorvel.desktop", "instance.lock"))
    s.start_tracking()
    time.sleep(75)  # the first capture
    report("tracking, window shown", pid)
    s.invoke("window_hide")
    time.sleep(10)
    report("tracking, window hidden", pid)
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(CPU_MINUTES * 60)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    captures = len([n for n in desktop.notifications if n[1] == "Screenshot taken"])
    print(f"CPU while tracking hidden: {100 * (c1 - c0) / (t1 - t0):.2f} % of a core over {CPU_MINUTES:g} min "
          f"({captures} captures in all)", flush=True)
    report("tracking, hidden, at the end", pid)
    s.end()
finally:
    desktop.stop()
    xvfb.terminate()
    xvfb.wait(10)
