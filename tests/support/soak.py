#!/usr/bin/env python3
"""The kill-and-fault soak of the upload path (scripts/soak).

Each round puts a few captures into the queue through the store's own insert (queue-feeder),
starts the headless bridge, brings on one fault phase in turn, and kills the bridge with SIGKILL
at a random moment:
  faults           the development server answers 5xx, 429, drops and stalls (as upload_kill.py)
  disk-full        the queue's file system (a small tmpfs) fills up with a few kilobytes left,
                   before the inserts and through the bridge's run; space returns after it
  db-locked        another process holds the queue database in BEGIN EXCLUSIVE for 2-7 s,
                   over the inserts or the bridge's run
  clock            the computer's clock (libfaketime) jumps forward 31-45 min with the server's
                   (time passing while suspended) or back 1-3 h for the run, mid-run
  storage-expired  a storage URL is refused as expired between the create and its PUT, or
                   the suspended computer wakes after its URLs expired (both clocks +16 min)
A last run with no faults and the clocks an hour on delivers the rest (in a long soak, through
one lock longer than the store waits). Pass: every capture
whose insert succeeded is on the server exactly once, complete, byte-identical; no duplicate;
every failed insert reported and left nothing behind; inserts work again once space returns.

usage: soak.py REPO_ROOT [KILLS]    prints a summary line, then "N passed, N failed"
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver import DevServer  # noqa: E402
from upload_harness import (FAULTS, Bridge, Checks, Session, bridge_env,  # noqa: E402
                            digests, queue_dir_of, random_images, reckon, wait_until_delivered)

ROOT = sys.argv[1]
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
PHASES = ["faults", "disk-full", "db-locked", "clock", "storage-expired"]
FEEDER = os.path.join(ROOT, "build/src/queue/queue-feeder")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
TMPFS_BYTES = 48 << 20

seed = int(os.environ.get("QUORVEL_SOAK_SEED", time.time()))
rng = random.Random(seed)
tmp = tempfile.mkdtemp(prefix="quorvel-soak-")
started = time.time()
checks = Checks()
cleanups = []


def log(text):
    print(text, flush=True)


# --- the queue's own small file system ----------------------------------------------------------
data_home = os.path.join(tmp, "data")
os.makedirs(data_home)
mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_BYTES},mode=0700", "tmpfs", data_home],
                         stderr=subprocess.DEVNULL).returncode == 0
if mounted:
    cleanups.append(lambda: subprocess.run(["umount", "-l", data_home]))
else:
    log("soak: cannot mount a tmpfs here (neither root nor a user namespace): no disk-full phase")
    PHASES.remove("disk-full")
filler = os.path.join(data_home, "filler")

# --- the computer's clock: libfaketime reading an offset from a file -------------------------------
clock_file = os.path.join(tmp, "faketime")
faked = os.path.exists(FAKETIME)
if not faked:
    log(f"soak: no {FAKETIME} (scripts/setup installs libfaketime): no clock phase")
    PHASES.remove("clock")
client_offset_s = 0


def set_client_clock(offset_s):
    global client_offset_s
    client_offset_s = offset_s
    session.clock_offset_ms = offset_s * 1000
    with open(clock_file + ".new", "w") as f:
        f.write(f"{offset_s:+d}\n")
    os.replace(clock_file + ".new", clock_file)


extra_env = {}
if faked:
    # only the wall clock jumps; the monotonic clock goes on as it does on a real computer
    extra_env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": clock_file, "FAKETIME_NO_CACHE": "1",
                 "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

server = DevServer(ROOT, tmp)
cleanups.insert(0, server.stop)
session = Session(server)
set_client_clock(0)
env = bridge_env(tmp, data_home, extra_env)
bridge_log = open(os.path.join(tmp, "bridge.log"), "ab")
queue_dir = queue_dir_of(env)
staging = os.path.join(tmp, "staging")

produced = {}         # id -> digests, inserts that succeeded
failed_inserts = {}   # id -> the reported error
flow_after_space = []  # for each disk-full round: did an insert succeed once space returned
counts = {p: 0 for p in PHASES}
bridge_exits = []     # bridges that ended before their kill: (phase, exit status)
jumps = {"forward": 0, "back": 0}
expired_faults = 0


def feed(count):
    """Inserts `count` captures through queue-feeder; returns the outcomes in order."""
    specs = []
    for _ in range(count):
        cid = str(uuid.uuid4())
        images = random_images(rng, original=(2_000, 30_000), thumb=(1_000, 3_000), tooltip=(2_000, 6_000))
        folder = os.path.join(staging, cid)
        os.makedirs(folder)
        for variant, data in images.items():
            with open(os.path.join(folder, variant + ".webp"), "wb") as f:
                f.write(data)
        specs.append((cid, digests(images), folder))
    lines = "".join(json.dumps({"id": cid, "userId": session.user_id, "organisationId": session.organisation_id,
                                "projectId": server.values["DEMO_PROJECT_ID"],
                                "taskId": server.values["DEMO_TASK_ID"], "images": folder}) + "\n"
                    for cid, _, folder in specs)
    run = subprocess.run([FEEDER, queue_dir], input=lines, capture_output=True, text=True, env=env, timeout=120)
    answers = {}
    open_error = None
    for line in run.stdout.splitlines():
        a = json.loads(line)
        if "id" in a:
            answers[a["id"]] = a
        else:
            open_error = a.get("error")
    outcomes = []
    for cid, want, folder in specs:
        a = answers.get(cid)
        if a and a.get("ok"):
            produced[cid] = want
            outcomes.append(True)
        else:
            failed_inserts[cid] = (a or {}).get("error") or open_error or f"no answer (exit {run.returncode})"
            outcomes.append(False)
        shutil.rmtree(folder, ignore_errors=True)
    return outcomes


def fill_disk(leave):
    st = os.statvfs(data_home)
    free = st.f_bavail * st.f_frsize
    if free > leave:
        with open(filler, "ab") as f:
            os.posix_fallocate(f.fileno(), 0, os.fstat(f.fileno()).st_size + free - leave)


class Lock(threading.Thread):
    """Another process's exclusive transaction on the queue database."""

    def __init__(self, seconds):
        super().__init__(daemon=True)
        self.seconds = seconds
        self.taken = threading.Event()

    def run(self):
        db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"), timeout=30, isolation_level=None)
        try:
            db.execute("BEGIN EXCLUSIVE")
            self.taken.set()
            time.sleep(self.seconds)
            db.execute("ROLLBACK")
        finally:
            self.taken.set()
            db.close()


def start_bridge():
    bridge = Bridge(ROOT, session, env, bridge_log)
    bridge.send("auth_set", {"auth": session.auth()})
    return bridge


def end_bridge(bridge, phase):
    if bridge.p.poll() is not None:
        bridge_exits.append((phase, bridge.p.returncode))
    bridge.kill()


def advance_both(seconds):
    """Time passes for the server and the computer alike."""
    server.control("POST", "/clock", {"advanceMs": seconds * 1000})
    set_client_clock(client_offset_s + seconds)


# --- the rounds --------------------------------------------------------------------------------------
Bridge(ROOT, session, env, bridge_log).close()  # creates the queue database
try:
    for kill in range(KILLS):
        phase = PHASES[kill % len(PHASES)]
        counts[phase] += 1
        run_s = rng.uniform(0.6, 2.5)
        lock = None
        if phase == "disk-full":
            fill_disk(rng.randint(0, 60_000))
        if phase == "db-locked" and rng.random() < 0.5:
            lock = Lock(rng.uniform(2, 7))
            lock.start()
            lock.taken.wait(10)

        feed(rng.randint(0, 3) if phase != "disk-full" else rng.randint(2, 4))
        bridge = start_bridge()
        if phase == "faults":
            server.control("POST", "/faults", rng.choice(FAULTS))
        elif phase == "storage-expired":
            if rng.random() < 0.7:
                server.control("POST", "/faults", {
                    "route": "PUT /storage/activities/*/" + rng.choice(["original", "thumb", "tooltip"]),
                    "status": 403, "code": "STORAGE_URL_EXPIRED", "message": "the upload URL has expired",
                    "count": rng.randint(1, 2)})
                expired_faults += 1
            else:
                time.sleep(run_s / 2)
                advance_both(16 * 60)
                jumps["forward"] += 1
        elif phase == "db-locked" and lock is None:
            time.sleep(rng.uniform(0, run_s))
            lock = Lock(rng.uniform(2, 7))
            lock.start()
        elif phase == "clock":
            time.sleep(rng.uniform(0, run_s))
            if rng.random() < 0.5:
                advance_both(rng.randint(31 * 60, 45 * 60))
                jumps["forward"] += 1
            else:
                set_client_clock(client_offset_s - rng.randint(3600, 3 * 3600))
                jumps["back"] += 1
        time.sleep(run_s)
        end_bridge(bridge, phase)

        # the round's fault ends with it
        server.control("DELETE", "/faults")
        if lock:
            lock.join()
        if phase == "disk-full":
            os.unlink(filler)
            flow_after_space.append(feed(1)[0])
        if phase == "clock":
            server_offset = server.control("GET", "/clock")["offsetMs"] // 1000
            set_client_clock(server_offset)  # the clock is put right again
        if (kill + 1) % 50 == 0:
            log(f"soak: {kill + 1} kills, {len(produced)} captures queued, "
                f"{len(failed_inserts)} inserts refused, {int(time.time() - started)} s")

    # --- the last run delivers the rest: no fault, every retry due --------------------------------
    advance_both(61 * 60)
    bridge = start_bridge()
    if KILLS >= 100:
        # the program runs on through a lock longer than its patience: no restart mends it
        time.sleep(0.3)
        final_lock = Lock(6.5)
        final_lock.start()
        final_lock.join()
    states = wait_until_delivered(queue_dir, time.time() + 120 + 0.2 * len(produced))
    status = (bridge.ask("queue_status") or {}).get("ok")
    bridge.close()

    result = reckon(server, produced)
    db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"))
    rows = {r[0] for r in db.execute("SELECT id FROM captures")}
    db.close()
    left_behind = [cid for cid in failed_inserts
                   if cid in rows or os.path.exists(os.path.join(queue_dir, "images", cid))]
    bridge_text = open(os.path.join(tmp, "bridge.log"), encoding="utf-8", errors="replace").read()
    elapsed = int(time.time() - started)

    log(f"soak: kills={KILLS} captures={len(produced)} delivered_once={len(result['delivered'])} "
        f"duplicated={len(result['duplicated'])} lost={len(result['lost'])} "
        f"refused_inserts={len(failed_inserts)} seconds={elapsed} seed={seed}")
    log("soak: phases " + " ".join(f"{p}={n}" for p, n in counts.items()) +
        f"; clock jumps forward={jumps['forward']} back={jumps['back']}; expired-URL faults={expired_faults}; "
        f"create requests={result['create_requests']}; token refreshes={session.refreshes}")
    reasons = sorted({m for m in failed_inserts.values()})
    if reasons:
        log("soak: inserts refused with: " + "; ".join(reasons[:5]))
    if bridge_exits:
        log(f"soak: bridges that ended before their kill: {bridge_exits[:10]}")

    checks.check("no capture lost", not result["lost"],
                 json.dumps({"lost": result["lost"][:10], "incomplete": result["incomplete"][:10], "states": states}))
    checks.check("no capture duplicated", not result["duplicated"] and not result["unknown"],
                 json.dumps({"duplicated": result["duplicated"][:10], "unknown": result["unknown"][:10]}))
    checks.check("every local row done", set(states) <= {"done"}, json.dumps(states))
    checks.check("queue_status empty at the end", isinstance(status, dict) and status.get("pending") == 0
                 and status.get("uploading") == 0 and status.get("failed") == 0, json.dumps(status))
    checks.check("a refused insert leaves no row and no images", not left_behind, json.dumps(left_behind[:10]))
    checks.check("every refused insert said why", all(failed_inserts.values()))
    if "disk-full" in PHASES:
        checks.check("inserts flow again once space returns", all(flow_after_space),
                     f"{flow_after_space.count(False)} of {len(flow_after_space)} first inserts refused")
    checks.check("the bridge never ended by itself", not bridge_exits, json.dumps(bridge_exits[:10]))
    checks.check("nothing refused for good", "upload refused for good" not in bridge_text)
    checks.check("no token ever reached the log",
                 session.access not in bridge_text and session.refresh_token not in bridge_text)
finally:
    for cleanup in cleanups:
        try:
            cleanup()
        except Exception as e:  # the other clean-ups still run
            log(f"soak: clean-up failed: {e}")

if checks.failed == 0:
    shutil.rmtree(tmp, ignore_errors=True)
else:
    log(f"kept {tmp} for a look (seed {seed})")
sys.exit(checks.summary())
