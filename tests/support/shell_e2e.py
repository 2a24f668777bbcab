"""The real program under Xvfb, driven by WebKitWebDriver, on a private session bus (run
inside dbus-run-session). Prints a line per failure and ends with "N passed, N failed".

    shell_e2e.py <program> <work dir>
"""
import glob
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import x11
from checks import Checks, project_version
from desktop_bus import DesktopBus
from process_tree import alive, holder_of, wait_for
from shell_driver import Session

PROGRAM, WORK = sys.argv[1], sys.argv[2]
checks = Checks()
check = checks.check


# --- a display and a desktop -------------------------------------------------------------
xvfb, display = x11.start_xvfb()
desktop = DesktopBus()

home = os.path.join(WORK, "home")
env = dict(os.environ, DISPLAY=display, HOME=home, NO_AT_BRIDGE="1",
           XDG_DATA_HOME=os.path.join(WORK, "data"), XDG_CONFIG_HOME=os.path.join(WORK, "config"),
           XDG_STATE_HOME=os.path.join(WORK, "state"), XDG_RUNTIME_DIR=os.path.join(WORK, "run"))
for d in ("home", "run"):
    os.makedirs(os.path.join(WORK, d), mode=0o700, exist_ok=True)
log_file = os.path.join(WORK, "state", "com.quorvel.desktop", "quorvel.log")
lock_file = os.path.join(WORK, "data", "com.quorvel.desktop", "instance.lock")


def log_lines(message):
    try:
        with open(log_file, encoding="utf-8") as f:
            return [l for l in f if message in l]
    except FileNotFoundError:
        return []


def program_pid():
    return holder_of(lock_file)


# --- X11: find the window, ask it to close as a window manager would -----------------------
xconn = x11.Connection(display)


def windows(visible_only):
    return x11.windows(display, "^Quorvel$", visible_only)


def close_window():
    wins = windows(True)
    if not wins:
        return False
    xconn.close_window(wins[0])
    return True


def screenshot(name):
    x11.screenshot(display, os.path.join(WORK, name))


RECORD_EVENTS = """
  const q = window.__quorvel; window.__seen = [];
  const emit = q.emit.bind(q);
  q.emit = (name, payload) => { window.__seen.push([name, payload]); return emit(name, payload); };
  return true;"""


# A srcdoc child frame (same origin as the page) tries the core: by a handler of its own, and
# by the relay's events in its own document.
CHILD_FRAME = """
  const frame = document.createElement('iframe');
  frame.srcdoc = '<p>child</p>';
  const loaded = new Promise(r => { frame.onload = r; setTimeout(r, 2000); });
  document.body.appendChild(frame);
  await loaded;
  const w = frame.contentWindow;
  const ipc = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.ipc;
  let direct = 'no handler';
  if (ipc) {
    try { await ipc.postMessage({cmd: 'app_info', args: {}}); direct = 'answered'; } catch (e) { direct = 'refused'; }
  }
  let relayed = 'no answer';
  w.document.addEventListener('quorvel-answer', () => { relayed = 'answered'; });
  w.document.dispatchEvent(new w.CustomEvent('quorvel-invoke',
    {detail: JSON.stringify({id: 'child', message: {cmd: 'app_info', args: {}}})}));
  await new Promise(r => setTimeout(r, 500));
  frame.remove();
  return [direct, relayed];"""


def dribble(path, stop):
    """A client of the same user that sends a byte every 1.5 s until told to stop."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(path)
        while not stop.wait(1.5):
            try:
                c.send(b"[")
            except OSError:
                return


def refused_start(args, timeout):
    """A start that cannot go on shows its dialog: closed here as a person would; answers the
    exit status and standard error (TimeoutExpired when it does not end)."""
    app = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    end = time.monotonic() + timeout
    while app.poll() is None and time.monotonic() < end:
        dialog = x11.windows(display, "^Quorvel could not start$")
        if dialog:
            xconn.close_window(dialog[0])
        time.sleep(0.2)
    try:
        _, err = app.communicate(timeout=max(end - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        app.kill()
        app.communicate()
        raise
    return subprocess.CompletedProcess(args, app.returncode, None, err)


# The focused element's name and whether it shows its focus (an outline, or the ring of the
# field it sits in); "body" when the page has lost it.
FOCUS_STATE = """
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return ['body', false];
  const name = (el.getAttribute('aria-label') || (el.labels && el.labels[0] && el.labels[0].textContent)
                || el.textContent || el.tagName).trim();
  const shows = (node) => { const s = getComputedStyle(node);
    return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) || s.boxShadow !== 'none'; };
  const ring = el.closest('.qv-field__control');
  return [name, shows(el) || (ring !== null && shows(ring))];"""


def keys(*args):
    """Key presses as the X server delivers them to the focused window (XTEST)."""
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), timeout=20, check=False)


def seen(s, name):
    events = s.run("return window.__seen || [];")
    return [p for n, p in (events if isinstance(events, list) else []) if n == name]


try:
    # ---- session 1: the page, the bridge, events, the tray, close hides, second start --------
    s = Session(PROGRAM, env, WORK)
    pid = wait_for(program_pid, 10)
    check("the program runs and holds the data folder", pid is not None)
    url = s.call("GET", f"/session/{s.id}/url")
    check("the page is the program's own", url == "quorvel://app/index.html", url)
    rendered = wait_for(lambda: s.run("return document.querySelector('qv-root').childElementCount > 0 "
                                      "&& !document.body.classList.contains('qv-browser-frame');") is True, 15)
    check("the front end renders on the native bridge", rendered)
    screenshot("window.png")

    # The keyboard reaches the page through the window: real key presses to the window, the
    # sign-in screen walked with Tab and Shift+Tab, the focus always shown and never on the body.
    on_sign_in = wait_for(lambda: s.run("const h = document.querySelector('main h1'); "
                                        "return h ? h.textContent : null;") == "Sign in", 15)
    check("the program opens on the sign-in screen", on_sign_in)
    wins = windows(True)
    if wins:
        keys("windowfocus", "--sync", str(wins[0]))
    first = s.run(FOCUS_STATE)
    check("the sign-in screen has the focus on Email, shown", first == ["Email", True], first)
    keys("type", "--delay", "20", "ana@example.com")
    typed = wait_for(lambda: s.run("return document.activeElement.value;") == "ana@example.com", 5)
    check("typing in the window fills the focused field", typed, s.run("return document.activeElement.value;"))
    walk = []
    for key in ["Tab"] * 4 + ["shift+Tab"] * 4:
        keys("key", key)
        time.sleep(0.2)
        walk.append(s.run(FOCUS_STATE))
    names = [w[0] if isinstance(w, list) else str(w) for w in walk]
    check("Tab and Shift+Tab move the focus through the controls, each one showing it",
          all(isinstance(w, list) and w[0] != "body" and w[1] for w in walk), walk)
    check("... Tab goes forward from Email and Shift+Tab comes back to it",
          len(names) == 8 and names[0] == "Password" and names[3] != "Email" and names[7] == "Email", names)
    policy = s.run("try { eval('1'); return 'eval ran'; } catch (e) { return 'blocked'; }")
    check("the security policy is enforced (no eval)", policy == "blocked", policy)
    css = s.run("const r = await fetch(document.querySelector('link[rel=stylesheet]').href); "
                "return [r.status, r.headers.get('content-type'), r.headers.get('x-content-type-options')];")
    check("assets come with their type", css == [200, "text/css; charset=utf-8", "nosniff"], css)
    policies = s.run("const r = await fetch(location.href); return [r.headers.get('content-security-policy'), "
                     "document.querySelector('meta[http-equiv=Content-Security-Policy]').content];")
    check("the window sends the policy the page carries",
          isinstance(policies, list) and policies[0] and policies[0] == policies[1], policies)
    child = s.run(CHILD_FRAME)
    check("a same-origin child frame has no bridge to the core", child == ["no handler", "no answer"], child)
    info = s.invoke("app_info")
    check("a command answers through the bridge", isinstance(info, dict) and info.get("version") == project_version(), info)
    refused = s.invoke("tracker_start")
    check("a BridgeError rejects with its JSON",
          refused == {"thrown": '{"code":"INVALID_ARGUMENT","message":"`request` is required"}'}, refused)
    check("an unknown command is refused in plain text",
          s.invoke("tracker_teleport") == {"thrown": "command tracker_teleport not found"})

    s.run(RECORD_EVENTS)
    s.invoke("preferences_update", {"patch": {"hideCaptureNotifications": False}})
    prefs = wait_for(lambda: seen(s, "quorvel://preferences"), 5)
    check("an event arrives in the page", prefs and prefs[0].get("minimizeToTray") is True, prefs)

    tray = wait_for(desktop.tray, 10)
    check("the tray registered with the StatusNotifier host", tray is not None)
    if tray:
        props, labels = tray
        icon_dir, icon = props.get("IconThemePath", ""), props.get("IconName", "")
        check("the tray icon is a PNG file in the runtime directory",
              os.path.isfile(os.path.join(icon_dir, icon + ".png")) and icon_dir.startswith(env["XDG_RUNTIME_DIR"]),
              f"{icon_dir} {icon}")
        check("the tray title is the tooltip", props.get("Title") == "Quorvel \u2013 Not tracking", props.get("Title"))
        check("the tray menu", [l if l == "-" else l[0] for l in labels] == [
            "Show Quorvel", "-", "Start tracking", "Change task\u2026", "-", "Settings\u2026",
            "Check for updates\u2026", "-", "Sign out", "Quit Quorvel"], labels)

    # tracking that notifies: a one-minute interval, no activity threshold
    started = s.start_tracking()
    check("tracking starts", isinstance(started, dict) and started.get("state") in ("tracking", "offline"), started)
    title = wait_for(lambda: "Website \u00b7 Design \u00b7 Today " in
                     (desktop.tray() or ({}, []))[0].get("Title", ""), 5)
    check("the tray follows the tracker, with today's time", title, (desktop.tray() or ({}, []))[0].get("Title"))

    check("close asks the window to go", close_window())
    check("close hides the window when minimise-to-tray is on", wait_for(lambda: not windows(True), 5))
    check("... and the program runs on", alive(pid))
    shown = s.invoke("window_show")
    check("window_show brings it back", shown is None and wait_for(lambda: windows(True), 5), shown)

    second = subprocess.run([PROGRAM, "--open", "a b"], env=env, timeout=20, capture_output=True)
    check("a second start ends with 0", second.returncode == 0, second.stderr[-300:])
    forwarded = wait_for(lambda: seen(s, "quorvel://second-instance"), 5)
    check("the first copy gets its arguments",
          forwarded and forwarded[0] == {"args": [PROGRAM, "--open", "a b"]}, forwarded)

    # a slow client holds the first copy's listener for a moment only
    sockets = glob.glob(os.path.join(env["XDG_RUNTIME_DIR"], "quorvel", "instance-*.sock"))
    stop = threading.Event()
    slow = threading.Thread(target=dribble, args=(sockets[0], stop)) if sockets else None
    if slow:
        slow.start()
        time.sleep(0.3)
    try:
        second = subprocess.run([PROGRAM, "--after-slow"], env=env, timeout=30, capture_output=True)
        check("a second start beside a slow client ends with 0", second.returncode == 0, second.stderr[-300:])
    except subprocess.TimeoutExpired:
        check("a second start beside a slow client ends with 0", False, "still waiting after 30 s")
    finally:
        stop.set()
        if slow:
            slow.join()
    forwarded = wait_for(lambda: len(seen(s, "quorvel://second-instance")) > 1, 5)
    check("... and the first copy gets its arguments", forwarded, seen(s, "quorvel://second-instance"))

    # a first copy that does not answer (stopped): a second start says so and gives up
    os.kill(pid, signal.SIGSTOP)
    try:
        t0 = time.monotonic()
        second = refused_start([PROGRAM, "--while-stopped"], 30)
        check("a second start beside a copy that does not answer gives up, saying so",
              second.returncode == 1 and "did not answer in time" in second.stderr,
              f"{second.returncode} after {time.monotonic() - t0:.1f} s: {second.stderr[-300:]}")
    except subprocess.TimeoutExpired:
        check("a second start beside a copy that does not answer gives up, saying so", False,
              "still waiting after 30 s")
    finally:
        os.kill(pid, signal.SIGCONT)
    check("... and the first copy runs on once it goes on", wait_for(lambda: s.invoke("app_info") is not None, 10)
          and alive(pid))

    note = wait_for(lambda: [n for n in desktop.notifications if n[1] == "Screenshot taken"], 100, step=1)
    check("a capture notifies", note and note[0][2] == "Website \u00b7 Design", desktop.notifications)

    s.invoke("preferences_update", {"patch": {"minimizeToTray": False}})
    quits_before = len(log_lines("quitting"))
    close_window()
    os.kill(pid, signal.SIGTERM)  # a quit request at the same moment
    check("close quits when minimise-to-tray is off", wait_for(lambda: not alive(pid), 20))
    check("... with exactly one prepare_quit", len(log_lines("quitting")) - quits_before == 1,
          len(log_lines("quitting")) - quits_before)
    s.end()

    # ---- a start of our own: SIGTERM takes the quit path and the exit status is 0 -----------
    quits_before = len(log_lines("quitting"))
    app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check("the program shows its window", wait_for(lambda: windows(True), 15))
    app.send_signal(signal.SIGTERM)
    try:
        rc = app.wait(20)
    except subprocess.TimeoutExpired:
        app.kill()
        rc = "hung"
    check("SIGTERM quits with status 0", rc == 0, rc)
    check("... through prepare_quit, once", len(log_lines("quitting")) - quits_before == 1)

    # ---- one core per data folder: the headless bridge and the program never share one ----
    bridge = subprocess.Popen([os.path.join(os.path.dirname(PROGRAM), "..", "tools", "bridge", "quorvel-bridge")],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check("the bridge holds the data folder", wait_for(lambda: program_pid() == bridge.pid, 10))
    beside = refused_start([PROGRAM], 20)
    check("the program beside it does not start", beside.returncode == 1 and "in use by another Quorvel" in beside.stderr,
          f"{beside.returncode} {beside.stderr[-300:]}")
    bridge.stdin.close()
    bridge.wait(20)
finally:
    desktop.stop()
    xvfb.terminate()
    xvfb.wait(10)

sys.exit(checks.summary())
