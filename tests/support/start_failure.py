"""The window program where it truly cannot start: under Xvfb it shows a dialog with the
reason, closes with status 1 once the dialog is closed, and logs the reason; without a
display the session's notification daemon is told. Where only the data folder cannot be
made, the program starts. Run inside dbus-run-session.

    start_failure.py <program> <bridge> <work dir>
"""
import os
import signal
import subprocess
import sys
import time

import x11
from checks import Checks
from desktop_bus import DesktopBus
from process_tree import wait_for

PROGRAM, BRIDGE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
checks = Checks()
check = checks.check
DIALOG = "^Quorvel could not start$"

xvfb, display = x11.start_xvfb()
desktop = DesktopBus()
xconn = x11.Connection(display)


def folders(name):
    """A fresh home, data, settings, state and runtime folder for one case."""
    base = os.path.join(WORK, name)
    paths = {k: os.path.join(base, k) for k in ("home", "data", "config", "state", "run")}
    for p in paths.values():
        os.makedirs(p, mode=0o700, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", HOME=paths["home"],
               XDG_DATA_HOME=paths["data"], XDG_CONFIG_HOME=paths["config"],
               XDG_STATE_HOME=paths["state"], XDG_RUNTIME_DIR=paths["run"])
    env.pop("WAYLAND_DISPLAY", None)
    return paths, env


def refused_start(name, env):
    """Starts the program; answers (status, stderr, whether a dialog showed), closing it."""
    app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    shown = wait_for(lambda: x11.windows(display, DIALOG) or app.poll() is not None, 20)
    dialog = x11.windows(display, DIALOG)
    if dialog:
        x11.screenshot(display, os.path.join(WORK, f"{name}.png"))
        xconn.close_window(dialog[0])
    try:
        _, err = app.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        app.kill()
        _, err = app.communicate()
        return "hung", err, bool(dialog)
    return app.returncode, err, bool(shown and dialog)


def log_has(paths, text):
    try:
        with open(os.path.join(paths["state"], "com.quorvel.desktop", "quorvel.log"), encoding="utf-8") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


try:
    # Where it truly cannot start: the dialog, then status 1, and the reason in the log.
    def runtime_refused(paths, env):
        with open(os.path.join(paths["run"], "quorvel"), "w") as f:
            f.write("not a folder")
        return env

    def no_home(paths, env):
        for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env.pop(key)
        return env

    holders = []

    def held_by_a_copy_that_does_not_answer(paths, env):
        bridge = subprocess.Popen([BRIDGE], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        holders.append(bridge)
        lock = os.path.join(paths["data"], "com.quorvel.desktop", "instance.lock")
        wait_for(lambda: os.path.exists(lock), 10)
        time.sleep(0.5)
        return env

    cases = [
        ("runtime-folder", runtime_refused, "runtime directory", True),
        ("no-home", no_home, "no home directory", False),
        ("held", held_by_a_copy_that_does_not_answer, "in use by another Quorvel", True),
    ]
    for name, prepare, reason, logged in cases:
        paths, env = folders(name)
        status, err, dialog = refused_start(name, prepare(paths, env))
        check(f"{name}: a dialog says so", dialog, err[-300:])
        check(f"{name}: closing it ends the program with status 1", status == 1, f"{status}: {err[-300:]}")
        check(f"{name}: the reason is on standard error", "the app could not start" in err and reason in err,
              err[-300:])
        if logged:
            check(f"{name}: ... and in the log file", log_has(paths, reason))
    for bridge in holders:
        bridge.stdin.close()
        bridge.wait(20)

    # No display: nothing can show a window; the session's notification daemon is told.
    paths, env = folders("no-display")
    env.pop("DISPLAY")
    before = len(desktop.notifications)
    try:
        done = subprocess.run([PROGRAM], env=env, timeout=30, capture_output=True, text=True)
        status, err = done.returncode, done.stderr
    except subprocess.TimeoutExpired:
        status, err = "hung", ""
    check("no display: status 1", status == 1, f"{status}: {err[-300:]}")
    told = wait_for(lambda: [n for n in desktop.notifications[before:] if n[1] == "Quorvel could not start"], 5)
    check("no display: a notification says so, with the log file",
          told and "no display" in told[0][2] and "quorvel.log" in told[0][2], desktop.notifications[before:])

    # A data folder that cannot be made is no reason not to start: the window opens.
    paths, env = folders("data-folder-is-a-file")
    with open(os.path.join(paths["data"], "com.quorvel.desktop"), "w") as f:
        f.write("a file where the data folder belongs")
    app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    opened = wait_for(lambda: x11.windows(display, "^Quorvel$"), 20)
    check("a data folder that cannot be made: the window opens", opened)
    check("... and no dialog", not x11.windows(display, DIALOG))
    check("... and the log says it runs without the lock",
          wait_for(lambda: log_has(paths, "starting without the data folder lock"), 10))
    time.sleep(2)  # the page paints after the window maps
    x11.screenshot(display, os.path.join(WORK, "data-folder-is-a-file.png"))
    app.send_signal(signal.SIGTERM)
    try:
        rc = app.wait(20)
    except subprocess.TimeoutExpired:
        app.kill()
        rc = "hung"
    check("... and it quits with status 0", rc == 0, rc)
finally:
    desktop.stop()
    xvfb.terminate()
    xvfb.wait(10)

sys.exit(checks.summary())
