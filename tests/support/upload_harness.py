"""The upload path's test bench, shared by upload_kill.py (the short run) and soak.py
(scripts/soak): the interface's part of the session (it answers every
"quorvel://auth-token-needed" with auth_set after a refresh against the server), the headless
bridge as a killable process, captures queued with known image digests, and the final reckoning
against what the server holds.
"""
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
import uuid

from checks import Checks, project_version  # noqa: F401 (Checks: for the runs on top)

ORG_ACTIVITIES = "/api/v1/organisations/*/activities"
# the faults of every kill: 5xx, 429, dropped and slow answers
FAULTS = [
    {"route": "POST " + ORG_ACTIVITIES, "status": 500, "count": 2},
    {"route": "POST " + ORG_ACTIVITIES, "status": 429, "retryAfter": 1, "count": 1},
    {"route": "POST " + ORG_ACTIVITIES + "/*/uploaded", "status": 503, "count": 1},
    {"route": "PUT /storage/**", "drop": True, "count": 6},
    {"route": "PUT /storage/**", "delayMs": 1500, "count": 2},
    {"route": "POST " + ORG_ACTIVITIES, "delayMs": 1200, "count": 1},
]


def now_ms():
    return int(time.time() * 1000)


class Session:
    """The interface's part: sign-in, refresh, and the auth record it hands to the core. Its
    clock is the core's: `clock_offset_ms` is added to the expiry it gives (the two run on one
    computer, so a jump of that computer's clock moves both)."""

    def __init__(self, server):
        self.server = server
        status, raw = server.call("POST", "/api/v1/auth/desktop/login", {
            "email": server.values["DEMO_USER_PLAIN"], "password": server.values["DEMO_PASSWORD"],
            "device": {"installId": "kill-test", "platform": "LINUX", "osVersion": "Debian 12",
                       "appVersion": project_version(), "hostname": "kill-test"}})
        assert status == 200, raw
        self.lock = threading.Lock()
        self.clock_offset_ms = 0
        self.refreshes = 0
        self.take(json.loads(raw)["data"])

    def take(self, data):
        self.access = data["accessToken"]
        self.refresh_token = data["refreshToken"]
        self.expires_real_ms = now_ms() + data["expiresIn"] * 1000
        self.user_id = data["user"]["id"]
        self.organisation_id = data["organisation"]["id"]
        self.device_id = data["deviceId"]

    def refresh(self):
        with self.lock:
            status, raw = self.server.call("POST", "/api/v1/auth/desktop/refresh",
                                           {"refreshToken": self.refresh_token})
            assert status == 200, raw
            self.take(json.loads(raw)["data"])
            self.refreshes += 1

    def auth(self):
        with self.lock:
            return {"accessToken": self.access, "expiresAt": self.expires_real_ms + self.clock_offset_ms,
                    "apiBaseUrl": self.server.api, "userId": self.user_id,
                    "organisationId": self.organisation_id, "deviceId": self.device_id}


class Bridge:
    """quorvel-bridge with the interface's answers to its token requests."""

    def __init__(self, root, session, env, log):
        exe = os.path.join(root, "build/tools/bridge/quorvel-bridge")
        self.session = session
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                  env=env, text=True, bufsize=1)
        self.write_lock = threading.Lock()
        self.next_id = 0
        self.token_requests = []
        self.answers = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def send(self, cmd, args=None):
        with self.write_lock:
            self.next_id += 1
            try:
                self.p.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
                self.p.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass
            return self.next_id

    def read(self):
        for line in self.p.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if "id" in message:
                self.answers[message["id"]] = message
            if message.get("event") == "quorvel://auth-token-needed":
                reason = message["payload"]["reason"]
                self.token_requests.append(reason)
                if reason in ("missing", "rejected"):
                    self.session.refresh()
                self.send("auth_set", {"auth": self.session.auth()})

    def ask(self, cmd, args=None, timeout=5):
        asked = self.send(cmd, args)
        deadline = time.time() + timeout
        while time.time() < deadline and asked not in self.answers:
            time.sleep(0.05)
        return self.answers.get(asked)

    def kill(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def close(self):
        try:
            self.p.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            self.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()


def bridge_env(tmp, data_home=None, extra=None):
    env = dict(os.environ, XDG_DATA_HOME=data_home or os.path.join(tmp, "data"),
               XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_STATE_HOME=os.path.join(tmp, "state"))
    env.update(extra or {})
    return env


def queue_dir_of(env):
    return os.path.join(env["XDG_DATA_HOME"], "com.quorvel.desktop", "queue")


def digests(images):
    return {v: hashlib.sha256(d).hexdigest() for v, d in images.items()}


def random_images(rng, original=(20_000, 80_000), thumb=(3_000, 3_000), tooltip=(6_000, 12_000)):
    return {"original": rng.randbytes(rng.randint(*original)), "thumb": rng.randbytes(rng.randint(*thumb)),
            "tooltip": rng.randbytes(rng.randint(*tooltip))}


def seed_queue(queue_dir, session, values, rng, count):
    """Rows written straight into a queue the bridge created (and is not running on); returns
    {id: digests}."""
    db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"))
    expected = {}
    start = now_ms()
    for i in range(count):
        cid = str(uuid.uuid4())
        images = random_images(rng)
        os.makedirs(os.path.join(queue_dir, "images", cid), mode=0o700)
        for variant, data in images.items():
            with open(os.path.join(queue_dir, "images", cid, variant + ".webp"), "wb") as f:
                f.write(data)
        expected[cid] = digests(images)
        db.execute(
            "INSERT INTO captures (id, user_id, organisation_id, project_id, task_id, custom_task_name, "
            "captured_at, interval_minutes, keyboard_count, mouse_count, idle_seconds, window_title, app_name, "
            "monitor_count, content_type, original_size, thumb_size, tooltip_size, state, attempts, retry_at, "
            "last_error, created_at, updated_at, done_at) "
            "VALUES (?, ?, ?, ?, ?, NULL, ?, 10, 5, 7, 3, 'kill test', 'Editor', 1, 'image/webp', ?, ?, ?, "
            "'pending', 0, NULL, NULL, ?, ?, NULL)",
            (cid, session.user_id, session.organisation_id, values["DEMO_PROJECT_ID"], values["DEMO_TASK_ID"],
             start - (count - i) * 1000, len(images["original"]), len(images["thumb"]),
             len(images["tooltip"]), start, start))
    db.commit()
    db.close()
    return expected


def wait_until_delivered(queue_dir, deadline):
    """Waits until every row of the queue is done or failed for good; returns the rows by
    state."""
    db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"), timeout=30)
    try:
        while True:
            left = db.execute("SELECT count(*) FROM captures WHERE state NOT IN ('done', 'failed')").fetchone()[0]
            if left == 0 or time.time() >= deadline:
                break
            time.sleep(0.5)
        return dict(db.execute("SELECT state, count(*) FROM captures GROUP BY state").fetchall())
    finally:
        db.close()


def reckon(server, expected):
    """What the server holds against what was queued: {delivered, duplicated, lost, unknown,
    incomplete, create_requests} where delivered are the captures held once, complete and
    byte-identical; duplicated, activities beyond the first that carry the same capture (its id
    or its original image); lost, queued captures not delivered so."""
    held = server.control("GET", "/activities")
    by_id = {}
    by_original = {}
    duplicated = []
    for a in held:
        original = a.get("images", {}).get("original", {}).get("sha256")
        if a["id"] in by_id or (original and original in by_original):
            duplicated.append(a["id"])
        by_id.setdefault(a["id"], a)
        if original:
            by_original.setdefault(original, a["id"])
    delivered, lost, incomplete = [], [], []
    for cid, want in expected.items():
        a = by_id.get(cid)
        if a and a["state"] == "complete" and all(
                a["images"].get(v, {}).get("sha256") == d for v, d in want.items()):
            delivered.append(cid)
        else:
            lost.append(cid)
            if a:
                incomplete.append(cid)
    unknown = [cid for cid in by_id if cid not in expected]
    return {"delivered": delivered, "duplicated": duplicated, "lost": lost, "unknown": unknown,
            "incomplete": incomplete, "create_requests": sum(a.get("createRequests", 1) for a in held)}
