"""What the program costs: start-up to first paint, the whole process tree's PSS (the
program, its web and network processes) idle with the window shown and hidden and while
tracking, and the CPU it uses while tracking with the window hidden. Under Xvfb on a
private bus with a stand-in tray host and notification daemon, as the end-to-end suite.

    dbus-run-session -- python3 bench/shell/shell_bench.py <program> <work dir> [cpu minutes]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import x11  # noqa: E402
from desktop_bus import DesktopBus  # noqa: E402
from process_tree import cpu_seconds, pss_mb, stop_process  # noqa: E402

PROGRAM, WORK = sys.argv[1], sys.argv[2]
CPU_MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 10
os.makedirs(WORK, exist_ok=True)

xvfb, display = x11.start_xvfb()
xconn = x11.Connection(display)
desktop = DesktopBus()


def environment(run):
    base = os.path.join(WORK, run)
    os.makedirs(os.path.join(base, "run"), mode=0o700, exist_ok=True)
    return dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", HOME=os.path.join(base, "home"),
                XDG_DATA_HOME=os.path.join(base, "data"), XDG_CONFIG_HOME=os.path.join(base, "config"),
                XDG_STATE_HOME=os.path.join(base, "state"), XDG_RUNTIME_DIR=os.path.join(base, "run"))


def visible_windows():
    return x11.windows(display, "^Quorvel$")


def painted():
    """The front end has drawn: the mark's orange is on the screen."""
    from PIL import ImageGrab
    img = ImageGrab.grab(xdisplay=display).crop((0, 0, 460, 650)).convert("RGB")
    return any(r > 180 and 60 < g < 130 and b < 60 for r, g, b in img.getdata())


def close_window():
    wins = visible_windows()
    if wins:
        xconn.close_window(wins[0])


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
            if mapped is None and visible_windows():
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
            close_window()
            time.sleep(10)
            report("idle, window hidden", app.pid)
        stop_process(app, 30)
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
