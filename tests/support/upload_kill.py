#!/usr/bin/env python3
"""Kill-and-fault run of the upload path.

The headless bridge uploads a queue of captures to the development server while it is killed
with SIGKILL at random moments and the server answers with 500s, 429s, dropped connections,
slow answers and one expired token. This script plays the interface: it answers every
"quorvel://auth-token-needed" with auth_set after a refresh against the server. At the end the
server must hold every capture exactly once, complete, with its three images byte-identical to
what was queued, and the local queue no row that is not done.

usage: upload_kill.py REPO_ROOT [KILLS]    prints "N passed, N failed" last
"""
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

ROOT = sys.argv[1]
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
CAPTURES = 30
DEVSERVER = os.path.join(ROOT, "build/tools/devserver/quorvel-devserver")
BRIDGE = os.path.join(ROOT, "build/tools/bridge/quorvel-bridge")
FINAL_WAIT_S = 100

rng = random.Random(int(os.environ.get("QUORVEL_KILL_SEED", time.time())))
tmp = tempfile.mkdtemp(prefix="quorvel-upload-kill-")
passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name} {detail}")


def now_ms():
    return int(time.time() * 1000)


# --- the development server -------------------------------------------------------------------
server = subprocess.Popen(
    [DEVSERVER, "--data", os.path.join(tmp, "server"), "--listen", "127.0.0.1:0", "--seed", "demo"],
    stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "devserver.log"), "wb"), text=True)
values = {}
base = None
for line in server.stdout:
    line = line.strip()
    if line == "READY":
        break
    if line.startswith("listening on "):
        base = line[len("listening on "):]
    elif "=" in line:
        k, v = line.split("=", 1)
        values[k] = v
assert base, "the development server did not start"
API = base + "/api/v1"


def call(method, path, body=None, token=None, control=False):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    if control:
        headers["X-Control-Token"] = values["CONTROL_TOKEN"]
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
            return r.status, raw
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def control(method, path, body=None):
    status, raw = call(method, "/__control" + path, body, control=True)
    assert status in (200, 201), f"{method} {path}: {status} {raw[:200]}"
    return json.loads(raw)["data"] if raw else None


# --- the interface's part: the session and its refreshes ----------------------------------------
class Session:
    def __init__(self):
        status, raw = call("POST", "/api/v1/auth/desktop/login", {
            "email": values["DEMO_USER_PLAIN"], "password": values["DEMO_PASSWORD"],
            "device": {"installId": "kill-test", "platform": "LINUX", "osVersion": "Debian 12",
                       "appVersion": "2.0.4", "hostname": "kill-test"}})
        assert status == 200, raw
        self.lock = threading.Lock()
        self.take(json.loads(raw)["data"])
        self.refreshes = 0

    def take(self, data):
        self.access = data["accessToken"]
        self.refresh_token = data["refreshToken"]
        self.expires_at = now_ms() + data["expiresIn"] * 1000
        self.user_id = data["user"]["id"]
        self.organisation_id = data["organisation"]["id"]
        self.device_id = data["deviceId"]

    def refresh(self):
        with self.lock:
            status, raw = call("POST", "/api/v1/auth/desktop/refresh", {"refreshToken": self.refresh_token})
            assert status == 200, raw
            self.take(json.loads(raw)["data"])
            self.refreshes += 1

    def auth(self):
        with self.lock:
            return {"accessToken": self.access, "expiresAt": self.expires_at, "apiBaseUrl": API,
                    "userId": self.user_id, "organisationId": self.organisation_id,
                    "deviceId": self.device_id}


session = Session()
env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
           XDG_STATE_HOME=os.path.join(tmp, "state"))
bridge_log = open(os.path.join(tmp, "bridge.log"), "ab")


class Bridge:
    def __init__(self):
        self.p = subprocess.Popen([BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=bridge_log,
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
            sent = self.next_id
            try:
                self.p.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
                self.p.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
            return sent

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
                    session.refresh()
                self.send("auth_set", {"auth": session.auth()})

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def close(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()


# --- the queue the bridge starts with -----------------------------------------------------------
Bridge().close()  # creates the queue database
queue_dir = os.path.join(tmp, "data", "com.quorvel.desktop", "queue")
db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"))
expected = {}
start = now_ms()
for i in range(CAPTURES):
    cid = str(uuid.uuid4())
    images = {"original": rng.randbytes(rng.randint(20_000, 80_000)), "thumb": rng.randbytes(3_000),
              "tooltip": rng.randbytes(rng.randint(6_000, 12_000))}
    os.makedirs(os.path.join(queue_dir, "images", cid), mode=0o700)
    for variant, data in images.items():
        with open(os.path.join(queue_dir, "images", cid, variant + ".webp"), "wb") as f:
            f.write(data)
    expected[cid] = {v: hashlib.sha256(d).hexdigest() for v, d in images.items()}
    db.execute(
        "INSERT INTO captures (id, user_id, organisation_id, project_id, task_id, custom_task_name, "
        "captured_at, interval_minutes, keyboard_count, mouse_count, idle_seconds, window_title, app_name, "
        "monitor_count, content_type, original_size, thumb_size, tooltip_size, state, attempts, retry_at, "
        "last_error, created_at, updated_at, done_at) "
        "VALUES (?, ?, ?, ?, ?, NULL, ?, 10, 5, 7, 3, 'kill test', 'Editor', 1, 'image/webp', ?, ?, ?, "
        "'pending', 0, NULL, NULL, ?, ?, NULL)",
        (cid, session.user_id, session.organisation_id, values["DEMO_PROJECT_ID"], values["DEMO_TASK_ID"],
         start - (CAPTURES - i) * 1000, len(images["original"]), len(images["thumb"]),
         len(images["tooltip"]), start, start))
db.commit()
db.close()

ORG = "/api/v1/organisations/*/activities"
FAULTS = [
    {"route": "POST " + ORG, "status": 500, "count": 2},
    {"route": "POST " + ORG, "status": 429, "retryAfter": 1, "count": 1},
    {"route": "POST " + ORG + "/*/uploaded", "status": 503, "count": 1},
    {"route": "PUT /storage/**", "drop": True, "count": 6},
    {"route": "PUT /storage/**", "delayMs": 1500, "count": 2},
    {"route": "POST " + ORG, "delayMs": 1200, "count": 1},
]

# --- killed at random moments ------------------------------------------------------------------
token_requests = []
for kill in range(KILLS):
    bridge = Bridge()
    bridge.send("auth_set", {"auth": session.auth()})
    control("POST", "/faults", rng.choice(FAULTS))
    if kill == 1:
        # the access token runs out on the server's clock: the next request is refused
        control("POST", "/clock", {"advanceMs": 16 * 60_000})
    time.sleep(rng.uniform(0.6, 2.5))
    bridge.kill()
    token_requests += bridge.token_requests

# --- the last run delivers the rest ---------------------------------------------------------------
control("DELETE", "/faults")
bridge = Bridge()
bridge.send("auth_set", {"auth": session.auth()})
deadline = time.time() + FINAL_WAIT_S
db = sqlite3.connect(os.path.join(queue_dir, "queue.sqlite3"))
while time.time() < deadline:
    left = db.execute("SELECT count(*) FROM captures WHERE state != 'done'").fetchone()[0]
    if left == 0:
        break
    time.sleep(0.5)
token_requests += bridge.token_requests
asked = bridge.send("network_status")
for _ in range(100):
    if asked in bridge.answers:
        break
    time.sleep(0.05)
status = bridge.answers.get(asked, {}).get("ok") or {}
check("network_status online with its last check", status.get("online") is True and
      isinstance(status.get("lastOnlineAt"), int), json.dumps(bridge.answers.get(asked)))
bridge.close()

states = dict(db.execute("SELECT state, count(*) FROM captures GROUP BY state").fetchall())
db.close()
check("no row left undelivered", states == {"done": CAPTURES}, json.dumps(states))
held = {a["id"]: a for a in control("GET", "/activities")}
check("the server holds every capture exactly once", set(held) == set(expected),
      f"{len(held)} held, {len(expected)} queued")
for cid, digests in expected.items():
    a = held.get(cid)
    if not a:
        continue
    check(f"{cid} complete", a["state"] == "complete", a["state"])
    same = all(a["images"].get(v, {}).get("sha256") == d for v, d in digests.items())
    check(f"{cid} images byte-identical", same)
check("the expired token was refreshed", session.refreshes >= 1, f"requests={token_requests}")
log = open(os.path.join(tmp, "bridge.log"), encoding="utf-8", errors="replace").read()
check("nothing refused for good", "upload refused for good" not in log)
check("no token ever reached the log", session.access not in log and session.refresh_token not in log)

server.send_signal(signal.SIGTERM)
server.wait()
if failed == 0:
    subprocess.run(["rm", "-rf", tmp])
else:
    print(f"kept {tmp} for a look")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
