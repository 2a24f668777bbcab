"""What the window program costs, beside its floor measured in the same run: start-up to first
paint; the whole process tree's PSS with the window shown, hidden, and hidden after its web
view has ended; CPU at rest on each screen shown (sign-in, main stopped, settings, about, main
tracking with the countdown); CPU and PSS hidden while tracking; the time to show the window
from hidden once its web view has ended. The floor is bench/shell/floor_window.cpp: a minimal
WebKitGTK window showing the same built front end with the same settings (and, for the
countdown, a page that changes one line of text each second). Under Xvfb with
openbox on a private bus with a stand-in tray host and notification daemon, against the
development server, as the end-to-end suite.

    dbus-run-session -- python3 bench/shell/shell_bench.py <build dir> <work dir> [cpu minutes] [rest seconds]
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import x11  # noqa: E402
from bench_desktop import BenchDesktop, sign_in  # noqa: E402
from devserver import DevServer  # noqa: E402
from process_tree import cpu_seconds, holder_of, pss_mb, stop_process, tree, wait_for  # noqa: E402

BUILD, WORK = sys.argv[1], sys.argv[2]
CPU_MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 10
REST = float(sys.argv[4]) if len(sys.argv) > 4 else 60
PROGRAM = os.path.join(BUILD, "src", "quorvel")
FLOOR = os.path.join(BUILD, "bench", "shell", "shell_floor")
DIST = os.path.join(BUILD, "src", "shell", "ui", "dist")
RELEASE_AFTER = 15  # seconds hidden before the web view ends (the program's default is 120)
os.makedirs(WORK, exist_ok=True)

bench = BenchDesktop(WORK)
display = bench.display
xconn = x11.Connection(display)
desktop = bench.bus
painted = bench.painted


def environment(run, **extra):
    return bench.environment(run, QUORVEL_WINDOW_RELEASE_SECONDS=str(RELEASE_AFTER), **extra)


def visible_windows(name="^Quorvel$"):
    return x11.windows(display, name)


def web_processes(pid):
    return [p for p in tree(pid) if p != pid]


def pss(label, pid, floor=None):
    total, parts = pss_mb(pid)
    detail = ", ".join(f"{k} {v:.0f}" for k, v in sorted(parts.items()))
    ratio = f"   {total / floor:.2f}x the floor" if floor else ""
    line = f"{label:<44} PSS {total:6.1f} MB{ratio}   ({detail})"
    print(line, flush=True)
    return total


def cpu(label, pid, seconds, floor=None):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    share = 100 * (c1 - c0) / (t1 - t0)
    ratio = f"   (floor {floor:.2f} %)" if floor is not None else ""
    print(f"{label:<44} CPU {share:5.2f} % of a core over {t1 - t0:.0f} s{ratio}", flush=True)
    return share


def settle():
    """What a screen change starts (fonts, transitions, a first fetch) ends before measuring."""
    time.sleep(5)


TICK_PAGE = """<!doctype html><html><head><meta charset="utf-8"><style>
body { font: 14px system-ui, sans-serif; margin: 40px; }</style></head><body>
<p>Started 09:00 · Next capture in <span id="countdown">10:00</span></p>
<script>
const at = Date.now() + 600000;
function tick() {
  const left = Math.max(0, Math.ceil((at - Date.now()) / 1000));
  document.getElementById("countdown").textContent =
    Math.floor(left / 60) + ":" + String(left % 60).padStart(2, "0");
  setTimeout(tick, 1000 - ((at - Date.now()) % 1000) + 5);
}
tick();
</script></body></html>
"""

floor = {}
server = None
try:
    # --- the floor --------------------------------------------------------------------------
    env = environment("floor")
    f = subprocess.Popen([FLOOR, DIST], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(painted, 30, step=0.05)
    time.sleep(10)
    floor["shown"] = pss("floor: window shown", f.pid)
    floor["rest"] = cpu("floor: at rest, shown", f.pid, REST)
    f.send_signal(signal.SIGUSR1)
    wait_for(lambda: not web_processes(f.pid), 15)
    time.sleep(3)
    floor["ended"] = pss("floor: web view ended", f.pid)
    stop_process(f, 15)
    # The floor of the countdown: the same window showing a page whose only change is one line
    # of text each second, what any page that shows seconds pays.
    tick = os.path.join(WORK, "floor-tick")
    os.makedirs(tick, exist_ok=True)
    with open(os.path.join(tick, "index.html"), "w") as page_file:
        page_file.write(TICK_PAGE)
    f = subprocess.Popen([FLOOR, tick], env=environment("floor-tick"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(10)
    floor["tick"] = cpu("floor: a line of text changed each second", f.pid, REST)
    stop_process(f, 15)

    # --- start-up to first paint (the first run warms the page cache of the libraries) --------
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
            pss("sign-in, window shown", app.pid, floor["shown"])
            cpu("sign-in, at rest", app.pid, REST, floor["rest"])
            xconn.close_window(visible_windows()[0])
            time.sleep(5)
            pss("sign-in, window hidden, web view alive", app.pid, floor["shown"])
            wait_for(lambda: not web_processes(app.pid), RELEASE_AFTER + 15)
            time.sleep(3)
            pss("sign-in, hidden, web view ended", app.pid, floor["ended"])
            cpu("sign-in, hidden, web view ended", app.pid, REST)
            t0 = time.monotonic()
            subprocess.run([PROGRAM], env=env, timeout=30)  # a second start shows the window
            wait_for(lambda: visible_windows() and painted(), 15, step=0.02)
            print(f"{'show from hidden (second start), to paint':<44} {time.monotonic() - t0:.2f} s", flush=True)
        stop_process(app, 30)
    times.sort(key=lambda t: t[1])
    print("start-up: window mapped {:.2f} s, first paint {:.2f} s (median of {}; runs {})".format(
        times[len(times) // 2][0], times[len(times) // 2][1], len(times),
        ", ".join(f"{p:.2f}" for _, p in times)), flush=True)

    # --- signed in: the screens at rest, then tracking --------------------------------------
    from page import Page  # noqa: E402
    server = DevServer(os.path.join(BUILD, ".."), WORK)
    V = server.values
    env = environment("signed-in", QUORVEL_API_URL=V["API_ORIGIN"])
    page = Page(PROGRAM, env, WORK)
    pid = wait_for(lambda: holder_of(os.path.join(env["XDG_DATA_HOME"], "com.quorvel.desktop", "instance.lock")), 15)
    sign_in(page, V)
    settle()
    pss("main, stopped, window shown", pid, floor["shown"])
    cpu("main, stopped, at rest", pid, REST, floor["rest"])
    for screen, item, heading in (("settings", "Settings", "Settings"), ("about", "About Quorvel", "About")):
        page.click("button", "Menu")
        page.click("button", item)
        page.wait_heading(heading, 10)
        settle()
        cpu(f"{screen}, at rest", pid, REST, floor["rest"])
        page.click("button", "Back") if page.find("button", "Back") else page.sync("location.hash = '#/main';")
        page.wait("css", "[data-testid=user-name]", timeout=10)
    # The countdown alone: no capture falls in the minute measured (ten-minute intervals; the
    # configuration is read again when tracking starts from the page).
    org = V["DEMO_ORGANISATION_ID"]
    server.control("PATCH", f"/organisations/{org}/config",
                   {"captureIntervalMinMinutes": 10, "captureIntervalMaxMinutes": 10})
    page.sync("location.reload();")
    page.wait("css", "[data-testid=user-name]", timeout=30)
    settle()
    page.click("button", "Start")
    page.wait_heading("Start tracking", 10)
    page.choose("Project", "Website redesign")
    page.choose("Task", "Draft the landing page")
    page.click("button", "Next")
    page.click("button", "Start tracking")
    wait_for(lambda: page.find("css", "[data-testid=countdown]"), 15)
    settle()
    cpu("main, tracking, countdown shown, no capture", pid, REST, floor["tick"])
    pss("tracking, window shown", pid, floor["shown"])
    page.click("button", "Stop")
    time.sleep(2)
    page.end()
    server.control("PATCH", f"/organisations/{org}/config",
                   {"captureIntervalMinMinutes": 1, "captureIntervalMaxMinutes": 1})
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30)

    # Without the driver (which keeps the web context, and so the network process, for its
    # session): the kept session signs in again, the tray starts the last selection.
    app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = app.pid
    time.sleep(15)
    desktop.click_tray("Start tracking")
    time.sleep(5)
    tooltip = desktop.tray()[0].get("Title") if desktop.tray() else None
    print(f"  (tray: {tooltip})", flush=True)
    xconn.close_window(visible_windows()[0])
    time.sleep(5)
    pss("tracking, hidden, web view alive", pid, floor["shown"])
    wait_for(lambda: not web_processes(pid), RELEASE_AFTER + 15)
    time.sleep(3)
    pss("tracking, hidden, web view ended", pid, floor["ended"])
    cpu(f"tracking, hidden, web view ended ({CPU_MINUTES:g} min)", pid, CPU_MINUTES * 60)
    captures = len([n for n in desktop.notifications if n[1] == "Screenshot taken"])
    print(f"  ({captures} captures in all)", flush=True)
    pss("tracking, hidden, at the end", pid, floor["ended"])
    t0 = time.monotonic()
    desktop.click_tray("Show Quorvel")
    wait_for(lambda: visible_windows() and painted(), 15, step=0.02)
    print(f"{'show from hidden (tray), to paint':<44} {time.monotonic() - t0:.2f} s", flush=True)
    stop_process(app, 30)
finally:
    if server:
        server.stop()
    bench.close()
