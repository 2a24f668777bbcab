"""The whole product end to end: the real program under Xvfb with openbox, on a private
session bus with an unlocked keyring, a stand-in tray host and notification daemon, driven by
WebKitWebDriver against the development server. Run inside dbus-run-session (e2e.sh does).

    run.py ROOT WORK OUT NEXT_PACKAGE NEXT_VERSION

A failed step leaves OUT/<step>.png (the display) and OUT/<step>.log (the program's log);
the figures of the run go to OUT/figures.txt. Prints "N passed, N failed" last.
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from checks import Checks  # noqa: E402
from desktop_bus import DesktopBus  # noqa: E402
from devserver import DevServer  # noqa: E402
from page import Page  # noqa: E402
from process_tree import (alive, cpu_between, cpu_reading, holder_of, pss_mb, stop_process, tree,  # noqa: E402
                          wait_for)
from world import (Display, Queue, log_field, log_records, log_time, machine,  # noqa: E402
                   others_sharing, totp)
from x11 import Connection  # noqa: E402

ROOT, WORK, OUT, NEXT_PACKAGE, NEXT_VERSION = sys.argv[1:6]
PROGRAM_BUILT = os.path.join(ROOT, "build", "src", "quorvel")
TYPED = "quorvel end to end"
CLICKS = 3


class Steps(Checks):
    """Named steps of checks; a failed step leaves its screenshot and logs in OUT."""

    def __init__(self):
        super().__init__()
        self.blocked = None  # the step whose failure makes the rest meaningless
        self.artefacts = None

    def run(self, name, fn, needed=True):
        before = self.failed
        t0 = time.monotonic()
        if self.blocked:
            self.check(name, False, f"not run: step {self.blocked} failed")
            return
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - any failure of a step is reported as the step's
            self.check(name, False, f"{type(e).__name__}: {e}")
            if needed:
                self.blocked = name
        ok = self.failed == before
        print(f"step {name}: {'ok' if ok else 'FAILED'} ({time.monotonic() - t0:.1f} s)", flush=True)
        if not ok and self.artefacts:
            self.artefacts(name)


steps = Steps()
check = steps.check
figures = {"paint": [], "notes": []}

# --- the world ---------------------------------------------------------------------------------
os.makedirs(OUT, exist_ok=True)
for d in ("home", "run", "app"):
    os.makedirs(os.path.join(WORK, d), mode=0o700, exist_ok=True)
display = Display(WORK)
desktop = DesktopBus()
server = DevServer(ROOT, WORK)
V = server.values
ORG = V["DEMO_ORGANISATION_ID"]

# the program lives in a folder of its own, which an update replaces
PROGRAM = os.path.join(WORK, "app", "quorvel")
shutil.copy2(PROGRAM_BUILT, PROGRAM)
env = dict(os.environ, DISPLAY=display.name, HOME=os.path.join(WORK, "home"), NO_AT_BRIDGE="1",
           XDG_DATA_HOME=os.path.join(WORK, "data"), XDG_CONFIG_HOME=os.path.join(WORK, "config"),
           XDG_STATE_HOME=os.path.join(WORK, "state"), XDG_RUNTIME_DIR=os.path.join(WORK, "run"),
           QUORVEL_API_URL=V["API_ORIGIN"],
           # the local server's feed and its signing key, made in this run's server folder
           QUORVEL_UPDATE_URL=V["API_BASE"] + "/desktop/update/{{target}}/{{arch}}/{{current_version}}",
           QUORVEL_UPDATE_PUBLIC_KEY=V["UPDATE_PUBLIC_KEY"],
           QUORVEL_LOG="warn,quorvel_desktop_lib=info,quorvel_desktop_lib::engine=debug,quorvel_diag=info",
           NO_COLOR="1")
env.pop("WEBKIT_INSPECTOR_SERVER", None)
LOG = os.path.join(WORK, "state", "com.quorvel.desktop", "quorvel.log")
LOCK = os.path.join(WORK, "data", "com.quorvel.desktop", "instance.lock")
queue = Queue(env["XDG_DATA_HOME"])


def artefacts(step):
    display.screenshot(os.path.join(OUT, f"{step}.png"))
    for src, name in ((LOG, f"{step}.log"), (os.path.join(WORK, "devserver.log"), f"{step}.devserver.log"),
                      (os.path.join(WORK, "driver.log"), f"{step}.driver.log")):
        if os.path.exists(src):
            shutil.copy(src, os.path.join(OUT, name))
    print(f"step {step}: screenshot and logs in {OUT}", flush=True)


steps.artefacts = artefacts

# --- X11: the window manager's close ----------------------------------------------------------------
xconn = Connection(display.name)


def quorvel_windows(visible=True):
    return display.windows("^Quorvel$", visible)


# --- the program under the driver -------------------------------------------------------------------
programs = []  # every start, so that the end of the run ends them all


class Program:
    def __init__(self, label, extra_env=None):
        self.label = label
        self.pid = None
        self.page = None
        t0 = time.monotonic()
        programs.append(self)
        self.page = Page(PROGRAM, dict(env, **(extra_env or {})), WORK)
        self.pid = wait_for(lambda: holder_of(LOCK), 15)
        if not self.pid:
            raise AssertionError("the program does not hold its data folder")
        if wait_for(display.painted, 30, step=0.03):
            figures["paint"].append((label, time.monotonic() - t0))

    def invoke(self, cmd, args=None):
        return self.page.invoke(cmd, args)

    def end(self):
        if self.page is None:
            return
        page, self.page = self.page, None
        try:
            page.end()
        except Exception as e:  # noqa: BLE001 - the driver of a killed program may answer oddly
            print(f"note: ending the driver session: {e}", flush=True)


app = None
state = {}


def sign_in_with_two_factor():
    global app
    # the organisation: captures every minute, and an idle interval is skipped
    server.control("PATCH", f"/organisations/{ORG}/config",
                   {"captureIntervalMinMinutes": 1, "captureIntervalMaxMinutes": 1, "minActivityThreshold": 5})
    app = Program("first start")
    page = app.page
    check("the sign-in screen shows", page.wait_heading("Sign in", 30), page.headings())
    time.sleep(0.5)
    figures["pss_idle_signed_out"] = pss_mb(app.pid)
    page.fill("Email", V["DEMO_USER_MFA"])
    page.fill("Password", V["DEMO_PASSWORD"])
    remember = page.find("field", "Remember me")
    if not page.sync("return arguments[0].checked;", {"element-6066-11e4-a52e-4f735466cecf": remember}):
        page.click("field", "Remember me")
    page.click("button", "Sign in")
    if not check("two-factor is asked for", page.wait_heading("Two-step verification", 20), page.headings()):
        raise AssertionError("no two-factor screen")
    if 30 - time.time() % 30 < 3:  # a code about to run out: take the next one
        time.sleep(30 - time.time() % 30 + 0.2)
    page.fill("Authentication code", totp(V["DEMO_MFA_SECRET"]))
    page.click("button", "Verify")
    if not check("the notice is shown", page.wait_heading("Before you start", 20), page.headings()):
        raise AssertionError("no consent screen")
    page.click("button", "I agree, continue")
    check("the main screen after consent", page.wait("css", "[data-testid=user-name]", timeout=20))
    time.sleep(1)
    figures["pss_idle"] = pss_mb(app.pid)


def start_tracking():
    page = app.page
    page.click("button", "Start")
    check("the start dialog", page.wait_heading("Start tracking", 10), page.headings())
    page.choose("Project", "Website redesign")
    page.choose("Task", "Draft the landing page")
    page.click("button", "Next")
    page.click("button", "Start tracking")
    status = wait_for(lambda: "Tracking" in (page.text("[data-testid=tracker-status]") or ""), 15)
    check("the tracker says Tracking", status, page.text("[data-testid=tracker-status]"))
    snap = app.invoke("tracker_snapshot")
    state["next_capture_at"] = snap["nextCaptureAt"] / 1000
    started = log_records(LOG, "tracking started")
    check("one-minute intervals and the threshold from the organisation",
          started and [log_field(started[-1], k) for k in ("interval_min", "interval_max", "threshold")] ==
          ["1", "1", "5"], started[-1:])
    check("the first capture a minute away", abs(snap["nextCaptureAt"] - snap["startedAt"] - 60_000) < 1000, snap)


def work_in_another_window():
    state["notes"] = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "notes_window.py")],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    check("the other window opens", state["notes"].stdout.readline().strip() == "ready")
    wins = wait_for(lambda: display.windows("^Notes$"), 10)
    win = wins[0]
    display.xdotool("windowactivate", "--sync", str(win))
    check("the other window is active", wait_for(lambda: display.active_window() == win, 5),
          f"{display.active_window()} != {win}")
    display.xdotool("type", "--delay", "15", TYPED)
    display.xdotool("mousemove", "--window", str(win), "200", "150")
    for _ in range(CLICKS):
        display.xdotool("click", "1")
    # the program's window closes to the tray, as a user leaves it while tracking
    xconn.close_window(quorvel_windows()[0])
    check("closing the window hides it", wait_for(lambda: not quorvel_windows(), 5))
    check("... tracking goes on", alive(app.pid) and "Tracking" in (app.page.text("[data-testid=tracker-status]") or ""))


def capture_arrives():
    # while the minute runs: what tracking costs with the window hidden
    time.sleep(2)
    c0, t0 = cpu_reading(app.pid), time.monotonic()
    # the server goes away 20 s before the capture, so that the program has seen it gone
    # (its health check runs every 15 s) and queues the capture while it is stopped
    time.sleep(max(5.0, state["next_capture_at"] - 20 - time.time()))
    c1, t1 = cpu_reading(app.pid), time.monotonic()
    figures["cpu_hidden"] = ([100 * c / (t1 - t0) for c in cpu_between(c0, c1)], t1 - t0)
    figures["pss_tracking"] = pss_mb(app.pid)
    figures["pss_others"] = others_sharing(app.pid)
    server.stop()
    state["server_stopped_at"] = time.time()
    rows = wait_for(lambda: queue.rows(), max(30, state["next_capture_at"] - time.time() + 30), step=0.5)
    if not check("a capture is queued", rows):
        raise AssertionError("no capture in the queue")
    row = rows[0]
    state["capture"] = row
    check("... while the server was stopped", row["captured_at"] / 1000 > state["server_stopped_at"])
    check("... with the typing and clicks of the interval",
          row["keyboard_count"] >= len(TYPED) and row["mouse_count"] >= CLICKS,
          f"keyboard {row['keyboard_count']} mouse {row['mouse_count']}")
    check("... and the other window as the active one", row["window_title"] == "Notes", row["window_title"])
    check("... still waiting for the server", row["state"] != "done", row["state"])
    state["digests"] = queue.image_digests(row["id"])
    check("three images on disk", sorted(state["digests"]) == ["original", "thumb", "tooltip"], state["digests"])
    page = app.page
    shown = wait_for(lambda: page.count("[data-testid=capture]") >= 1, 10)
    check("the capture appears on the main screen", shown)
    # the server away: still "Tracking", and the connection as a fact of its own
    check("the state reads Tracking with the server away",
          (page.text("[data-testid=tracker-status]") or "").strip() == "Tracking",
          page.text("[data-testid=tracker-status]"))
    check("... and, as a fact of its own, that the captures wait offline",
          wait_for(lambda: page.text("[data-testid=connection-line]") == "Offline \u2014 captures wait on this computer",
                   20), page.text("[data-testid=connection-line]"))
    check("the run's elapsed time is shown",
          (page.text("[data-testid=elapsed]") or "").startswith("Tracking for "), page.text("[data-testid=elapsed]"))
    check("today counts the capture's minute", wait_for(lambda: page.text("[data-testid=today]") == "Today 1 min · 1 capture", 10),
          page.text("[data-testid=today]"))
    check("... with the window it saw", page.text(".qv-capture__window") == "Notes", page.text(".qv-capture__window"))
    check("... waiting to upload", page.text("[data-testid=capture-status]") == "Waiting to upload",
          page.text("[data-testid=capture-status]"))
    ticks = log_records(LOG, "capture tick finished")
    if ticks:
        figures["tick_ms"] = float(log_field(ticks[-1], "duration_ms"))
    check("a capture notification", [n for n in desktop.notifications if n[1] == "Screenshot taken"],
          desktop.notifications)


def second_start_shows_window():
    check("the window is hidden before", not quorvel_windows())
    second = subprocess.run([PROGRAM], env=env, timeout=30, capture_output=True, text=True)
    check("a second start ends with 0", second.returncode == 0, second.stderr[-300:])
    wins = wait_for(quorvel_windows, 10)
    check("the first copy's window shows", wins)
    check("... and is the active window", wins and wait_for(lambda: display.active_window() == wins[0], 5),
          f"active {display.active_window()} windows {wins}")
    check("the first copy runs on", alive(app.pid) and holder_of(LOCK) == app.pid)


def stop_and_quit():
    page = app.page
    page.click("button", "Stop")
    check("tracking stops", wait_for(lambda: "Stopped" in (page.text("[data-testid=tracker-status]") or ""), 15),
          page.text("[data-testid=tracker-status]"))
    quits = len(log_records(LOG, "quitting"))
    desktop.click_tray("Quit Quorvel")
    check("Quit in the tray ends the program", wait_for(lambda: not alive(app.pid), 30))
    check("... through one prepare_quit", len(log_records(LOG, "quitting")) - quits == 1)
    app.end()
    rows = queue.rows()
    check("the capture stays queued", len(rows) == 1 and rows[0]["state"] != "done", rows)


def restart_from_kept_session():
    global app
    server.start()  # the same port and data
    # the first image upload of the next run is slow, so that a kill lands in the middle of it
    server.control("POST", "/faults", {"route": "PUT /storage/**", "delayMs": 15000, "count": 1})
    app = Program("second start")
    seen = set()

    def signed_in():
        seen.update(app.page.headings())
        return app.page.find("css", "[data-testid=user-name]")
    check("signed in again by itself", wait_for(signed_in, 30, step=0.05))
    check("... without the sign-in screen", "Sign in" not in seen and "Two-step verification" not in seen, seen)
    told = wait_for(lambda: app.page.text("[data-testid=last-stop]"), 10)
    check("the screen says why tracking stopped last time", told and told.startswith("You stopped it. It had run for "),
          told)
    check("... and when", (app.page.text(".qv-banner__title") or "").startswith("Tracking stopped today at "),
          app.page.text(".qv-banner__title"))
    check("... once: the core has nothing more to say", app.invoke("tracker_last_stop") is None)


def kill_during_upload():
    faults = lambda: [f for f in server.control("GET", "/faults") if f.get("applied", 0) >= 1]  # noqa: E731
    check("the upload starts after the server is back", wait_for(faults, 60, step=0.1))
    time.sleep(0.3)
    held = server.activities()
    cid = state["capture"]["id"]
    check("the activity is created, its images not yet in",
          [a["state"] for a in held if a["id"] == cid] == ["awaiting_images"], [(a["id"], a["state"]) for a in held])
    pid = app.pid
    family = [p for p in tree(pid) if p != pid]
    os.kill(pid, signal.SIGKILL)
    check("the program is gone", wait_for(lambda: not alive(pid), 10))
    check("... and its web and network processes with it", wait_for(lambda: not any(map(alive, family)), 10),
          [p for p in family if alive(p)])
    app.end()
    rows = queue.rows()
    check("the capture is still queued, not done", len(rows) == 1 and rows[0]["state"] != "done",
          [(r["id"], r["state"]) for r in rows])
    server.control("DELETE", "/faults")


def delivered_once():
    global app
    app = Program("restart after the kill")
    cid = state["capture"]["id"]
    rows = wait_for(lambda: (r := queue.rows()) and all(x["state"] == "done" for x in r) and r, 90, step=0.1)
    check("the queue delivers the capture", rows, queue.rows())
    # how long the delivery took: from the moment the program found the server to "uploaded",
    # and at the server from the answer to the creation to the confirmation
    online = log_records(LOG, "connectivity changed online=true")
    uploaded = log_records(LOG, "capture uploaded")
    if online and uploaded:
        figures["delivery_s"] = log_time(uploaded[-1]) - log_time(online[-1])
    served = log_records(os.path.join(WORK, "devserver.log"), "/activities")
    created = [l for l in served if "POST /api/v1/organisations/" in l and l.split()[4].endswith("/activities")]
    confirmed = [l for l in served if "/uploaded 200" in l]
    if created and confirmed:
        figures["server_delivery_s"] = log_time(confirmed[-1]) - log_time(created[-1])
    held = [a for a in server.activities() if a["userId"] == state["capture"]["user_id"]]
    check("the server holds exactly one activity, the capture's", [a["id"] for a in held] == [cid],
          [a["id"] for a in held])
    if held:
        a = held[0]
        check("... complete", a["state"] == "complete", a["state"])
        got = {v: a["images"].get(v, {}).get("sha256") for v in ("original", "thumb", "tooltip")}
        check("... with its three images, byte for byte", got == state["digests"], f"{got} != {state['digests']}")
        check("... created again after the kill, not twice", a.get("createRequests", 0) >= 2, a.get("createRequests"))
    # today's captures show for the task tracking runs on: resume it, look, stop again
    page = app.page
    page.click("button", "Resume task")
    check("the main screen shows the capture Uploaded",
          wait_for(lambda: page.text("[data-testid=capture-status]") == "Uploaded", 10),
          page.text("[data-testid=capture-status]"))
    page.click("button", "Stop")
    check("... and tracking stops again",
          wait_for(lambda: "Stopped" in (page.text("[data-testid=tracker-status]") or ""), 15))


def another_account_and_a_refused_capture():
    page = app.page
    page.click("button", "Resume task")
    check("the first account tracks again",
          wait_for(lambda: "Tracking" in (page.text("[data-testid=tracker-status]") or ""), 15))
    page.click("button", "Menu")
    page.click("button", "Sign out")
    check("signing out while tracking asks first", page.wait_heading("Tracking stops. Sign out?", 10),
          page.headings())
    page.click("button", "Stop and sign out")
    check("the sign-in screen", page.wait_heading("Sign in", 20), page.headings())
    # the second account: Globex, captures every minute whatever the activity
    server.control("PATCH", f"/organisations/{V['DEMO_SECOND_ORGANISATION_ID']}/config",
                   {"captureIntervalMinMinutes": 1, "captureIntervalMaxMinutes": 1, "minActivityThreshold": 0})
    page.fill("Email", V["DEMO_USER_MULTI_ORGANISATION"])
    page.fill("Password", V["DEMO_PASSWORD"])
    page.click("button", "Sign in")
    check("the organisation is asked for", page.wait_heading("Choose an organisation", 20), page.headings())
    page.click("button", "Globex Labs")
    check("the notice", page.wait_heading("Before you start", 20), page.headings())
    page.click("button", "I agree, continue")
    check("the second account's main screen", page.wait("css", "[data-testid=user-name]", timeout=20))
    body = page.text("main") or ""
    check("... shows nothing of the first account's task",
          "Website redesign" not in body and "Draft the landing page" not in body, body[:300])
    check("... offers nothing to resume", not page.find("button", "Resume task"))
    check("... says nothing of the first account's stop", not page.find("css", "[data-testid=last-stop]"))
    snap = app.invoke("tracker_snapshot")
    check("... and the core shows no target", snap.get("state") == "stopped" and snap.get("target") is None, snap)
    # the server refuses this project's captures for good
    server.control("POST", "/faults", {"route": f"POST /api/v1/organisations/{V['DEMO_SECOND_ORGANISATION_ID']}/activities",
                                       "status": 404, "code": "PROJECT_NOT_FOUND",
                                       "message": "the project does not exist", "count": 20})
    page.click("button", "Start")
    check("the start dialog", page.wait_heading("Start tracking", 10), page.headings())
    page.choose("Task", "Summarise the user survey")
    page.click("button", "Next")
    page.click("button", "Start tracking")
    check("the second account tracks", wait_for(lambda: "Tracking" in (page.text("[data-testid=tracker-status]") or ""), 15))
    stopped = wait_for(lambda: page.text("[data-testid=stopped-reason]"), 150, step=0.5)
    check("a capture refused for good stops the run and names the reason",
          stopped and "PROJECT_NOT_FOUND" in stopped, stopped)
    check("... the state reads Stopped", "Stopped" in (page.text("[data-testid=tracker-status]") or ""),
          page.text("[data-testid=tracker-status]"))
    check("... the failure is counted", wait_for(lambda: page.find("css", "[data-testid=failure-reason]"), 10))
    check("... and the capture is in the list as failed",
          page.text("[data-testid=capture-status]") == "Upload failed", page.text("[data-testid=capture-status]"))
    check("... and today counts nothing the organisation will not count",
          page.text("[data-testid=today]") == "Today 0 min · 0 captures", page.text("[data-testid=today]"))
    server.control("DELETE", "/faults")


def update_installs():
    global app
    # published only now: the interface's own check a minute after start, finding it while
    # tracking ran, would install it as soon as tracking stopped
    shutil.copy(NEXT_PACKAGE, os.path.join(server.values["RELEASES_DIR"], os.path.basename(NEXT_PACKAGE)))
    page = app.page
    page.click("button", "Menu")
    page.click("button", "Check for updates")
    check("the about screen", page.wait_heading("About", 10), page.headings())
    offered = wait_for(lambda: page.text("[data-testid=update-available]"), 30)
    check("the update is offered", offered and f"Version {NEXT_VERSION} is available." in offered, offered)
    pid = app.pid
    starts = len(log_records(LOG, "app started"))
    page.click("button", "Install and restart")
    check("the update installs and the program restarts",
          wait_for(lambda: len(log_records(LOG, "app started")) > starts, 90, step=0.2), log_records(LOG, "update")[-3:])
    restarted = log_records(LOG, "app started")[-1]
    check("... on the new version", log_field(restarted, "version") == NEXT_VERSION, restarted)
    check("... in the same process, from the same place", alive(pid) and
          os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(PROGRAM), os.path.realpath(f"/proc/{pid}/exe"))
    with open(PROGRAM, "rb") as f:
        installed = hashlib.sha256(f.read()).hexdigest()
    check("the program file is the release's", installed == state["release_program_sha"])
    wait_for(lambda: holder_of(LOCK) == pid, 20)
    # the driver lost its program at the restart: quit it, then drive the new version afresh
    os.kill(pid, signal.SIGTERM)
    check("the new version quits", wait_for(lambda: not alive(pid), 30))
    app.end()
    app = Program("the new version")
    info = app.invoke("app_info")
    check("the program is the new version", isinstance(info, dict) and info.get("version") == NEXT_VERSION, info)
    check("... still signed in", app.page.wait("css", "[data-testid=user-name]", timeout=30))
    left = [n for n in os.listdir(os.path.dirname(PROGRAM)) if n.startswith(".quorvel-")]
    check("... and the old files are cleared away", not left, left)


def web_processes(pid):
    """The program's web processes (a page is alive while one runs)."""
    found = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(p)
        except OSError:
            pass
    return found


def to_the_shown_page(page):
    """The driver follows the window's page, built again after it was let go."""
    handles = page.call("GET", f"/session/{page.id}/window/handles")
    if isinstance(handles, list) and handles:
        page.call("POST", f"/session/{page.id}/window", {"handle": handles[-1]})


def hidden_stretch():
    """The window hidden long enough for its page to end: the core refreshes the access token
    the server no longer takes and the capture is uploaded, the task reminder shows the window
    with the task prompt; hidden again, the tray's Stop stops tracking. No page lives until
    the window is shown."""
    global app
    pid = app.pid
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not alive(pid), 30)
    app.end()
    server.control("PATCH", f"/organisations/{ORG}/config", {"minActivityThreshold": 0})
    app = Program("hidden stretch", {"QUORVEL_WINDOW_RELEASE_SECONDS": "3", "QUORVEL_TASK_REMINDER_SECONDS": "110"})
    page = app.page
    check("signed in from the kept session", page.wait("css", "[data-testid=user-name]", timeout=30))
    page.click("button", "Resume task")
    check("tracking resumes", wait_for(lambda: "Tracking" in (page.text("[data-testid=tracker-status]") or ""), 15))
    started = time.time()
    uploaded_before = len(log_records(LOG, "capture uploaded"))
    xconn.close_window(quorvel_windows()[0])
    check("the window hides", wait_for(lambda: not quorvel_windows(), 5))
    check("its page ends after the hidden while", wait_for(lambda: not web_processes(app.pid), 15),
          web_processes(app.pid))
    check("... and the core says it refreshes the token", log_records(LOG, "the core refreshes the session's token"))
    # the server's clock past the access token's life: the next upload is refused
    server.control("POST", "/clock", {"advanceMs": 16 * 60_000})
    page_seen = []
    built = len(log_records(LOG, "window page built again"))

    def watch(predicate):
        # a web process while hidden, before the program set out to show the window
        def step():
            if (not quorvel_windows() and web_processes(app.pid)
                    and len(log_records(LOG, "window page built again")) == built):
                page_seen.append(time.time())
            return predicate()
        return step
    refreshed = wait_for(watch(lambda: log_records(LOG, "access token refreshed by the core")), 120, step=0.5)
    check("the core refreshes the token", refreshed)
    done = wait_for(watch(lambda: len(log_records(LOG, "capture uploaded")) > uploaded_before), 60, step=0.5)
    check("a capture taken while hidden is uploaded", done)
    rows = [r for r in queue.rows() if r["captured_at"] / 1000 > started]
    check("... and done in the queue", rows and all(r["state"] == "done" for r in rows), rows)
    shown = wait_for(watch(quorvel_windows), max(10, started + 110 + 30 - time.time()), step=0.5)
    check("the task reminder shows the window", shown)
    check("no page lived while the window was hidden", not page_seen, page_seen[:3])
    to_the_shown_page(page)
    check("... with the task prompt", page.wait_heading("What are you working on?", 30), page.headings())
    check("... as the reminder", page.wait("button", "Keep this task", timeout=10))
    page.click("button", "Keep this task")
    title = lambda: (desktop.tray() or [{}])[0].get("Title", "")  # noqa: E731
    check("the tray's tooltip says today's time", " \u00b7 Today " in title(), title())
    xconn.close_window(quorvel_windows()[0])
    check("hidden again, the page ends", wait_for(lambda: not web_processes(app.pid), 15))
    desktop.click_tray("Stop tracking")
    check("the tray's Stop stops tracking without a page",
          wait_for(lambda: "Not tracking" in title(), 10) and not web_processes(app.pid), title())
    desktop.click_tray("Show Quorvel")
    check("the window shows again", wait_for(quorvel_windows, 10))
    to_the_shown_page(page)
    check("... saying Stopped", wait_for(lambda: "Stopped" in (page.text("[data-testid=tracker-status]") or ""), 30),
          page.text("[data-testid=tracker-status]"))
    # With the page alive the core's reminder reaches it as an event: the same page asks.
    built = len(log_records(LOG, "window page built again"))
    page.click("button", "Resume task")
    check("tracking resumes from the shown window",
          wait_for(lambda: "Tracking" in (page.text("[data-testid=tracker-status]") or ""), 15))
    check("the reminder asks on the page that is there", page.wait("button", "Keep this task", timeout=140),
          page.headings())
    check("... which was not built again", len(log_records(LOG, "window page built again")) == built)
    page.click("button", "Keep this task")


def release_digest():
    import tarfile
    with tarfile.open(NEXT_PACKAGE) as t:
        state["release_program_sha"] = hashlib.sha256(t.extractfile("quorvel/quorvel").read()).hexdigest()


def write_figures():
    lines = [f"machine: {machine()}", f"date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"]
    for label, s in figures["paint"]:
        lines.append(f"start-up to first paint ({label}): {s:.2f} s")
    for key, label in (("pss_idle_signed_out", "PSS idle, sign-in screen"), ("pss_idle", "PSS idle, signed in"),
                       ("pss_tracking", "PSS tracking, window hidden")):
        if key in figures:
            total, parts = figures[key]
            detail = ", ".join(f"{k} {v:.0f}" for k, v in sorted(parts.items()))
            lines.append(f"{label}: {total:.0f} MB ({detail})")
    if figures.get("pss_others"):
        lines.append(f"  (PSS measured beside {figures['pss_others']} other WebKit or Quorvel processes, which "
                     "share the libraries' pages: alone it reads higher)")
    if "cpu_hidden" in figures:
        (threads, ticks), secs = figures["cpu_hidden"]
        lines.append(f"CPU while tracking, window hidden: {threads:.2f} % of a core over {secs:.0f} s "
                     f"(clock ticks: {ticks:.2f} %)")
    if "tick_ms" in figures:
        lines.append(f"capture tick (probes, screenshot, encoding, insert): {figures['tick_ms']:.1f} ms")
    if "delivery_s" in figures:
        lines.append(f"queued capture to \"uploaded\" against the local server, from the moment the program "
                     f"sees the server: {figures['delivery_s']:.2f} s (at the server, creation answered to "
                     f"confirmation: {figures.get('server_delivery_s', float('nan')):.2f} s)")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(OUT, "figures.txt"), "w") as f:
        f.write(text)
    print(text, end="", flush=True)


t_start = time.monotonic()
try:
    steps.run("release", release_digest)
    steps.run("sign-in", sign_in_with_two_factor)
    steps.run("start-tracking", start_tracking)
    steps.run("other-window", work_in_another_window)
    steps.run("capture", capture_arrives)
    steps.run("second-start", second_start_shows_window, needed=False)
    steps.run("stop-quit", stop_and_quit)
    steps.run("restart", restart_from_kept_session)
    steps.run("kill-during-upload", kill_during_upload)
    steps.run("delivered-once", delivered_once)
    steps.run("another-account", another_account_and_a_refused_capture, needed=False)
    steps.run("update", update_installs)
    steps.run("hidden-stretch", hidden_stretch)
finally:
    for p in programs:
        if p.pid and alive(p.pid):
            os.kill(p.pid, signal.SIGTERM)
            if not wait_for(lambda: not alive(p.pid), 20):
                os.kill(p.pid, signal.SIGKILL)
        p.end()
    # a program the driver started but that never took the data folder
    stray = holder_of(LOCK)
    if stray:
        os.kill(stray, signal.SIGKILL)
    if "notes" in state:
        stop_process(state["notes"])
    if server.running():
        server.stop()
    desktop.stop()
    display.close()
    write_figures()

print(f"e2e wall time {time.monotonic() - t_start:.0f} s", flush=True)
sys.exit(steps.summary())
