#!/usr/bin/env python3
"""Kill-and-fault run of the upload path.

The headless bridge uploads a queue of captures to the development server while it is killed
with SIGKILL at random moments and the server answers with 500s, 429s, dropped connections,
slow answers and one expired token. At the end the server must hold every capture exactly
once, complete, with its three images byte-identical to what was queued, and the local queue
no row that is not done. (scripts/soak is the long form, with more faults.)

The local server answers in a few milliseconds, so a queue of 30 would be sent before the first
kill: while the bridge is killed, the server is paced (PACE: ~0.15 s a capture, spread over the
create, the PUTs and the confirm), so that the kills land mid-queue and mid-capture.

usage: upload_kill.py REPO_ROOT [KILLS]    prints "N passed, N failed" last
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver import DevServer  # noqa: E402
from upload_harness import (FAULTS, Bridge, Checks, Session, bridge_env,  # noqa: E402
                            queue_dir_of, reckon, seed_queue, wait_until_delivered)

ROOT = sys.argv[1]
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
CAPTURES = 30
FINAL_WAIT_S = 100
# delays on every request of a route, armed after the round's fault (which goes first)
PACE = [
    {"route": "POST /api/v1/organisations/*/activities", "delayMs": 50},
    {"route": "PUT /storage/**", "delayMs": 20},
    {"route": "POST /api/v1/organisations/*/activities/*/uploaded", "delayMs": 40},
]

rng = random.Random(int(os.environ.get("QUORVEL_KILL_SEED", time.time())))
tmp = tempfile.mkdtemp(prefix="quorvel-upload-kill-")
checks = Checks()
server = DevServer(ROOT, tmp)
session = Session(server)
env = bridge_env(tmp)
bridge_log = open(os.path.join(tmp, "bridge.log"), "ab")


def start_bridge():
    bridge = Bridge(ROOT, session, env, bridge_log)
    bridge.send("auth_set", {"auth": session.auth()})
    return bridge


# --- the queue the bridge starts with -----------------------------------------------------------
Bridge(ROOT, session, env, bridge_log).close()  # creates the queue database
queue_dir = queue_dir_of(env)
expected = seed_queue(queue_dir, session, server.values, rng, CAPTURES)

# --- killed at random moments ------------------------------------------------------------------
token_requests = []
for kill in range(KILLS):
    bridge = start_bridge()
    server.control("DELETE", "/faults")
    server.control("POST", "/faults", rng.choice(FAULTS))
    for pace in PACE:
        server.control("POST", "/faults", {**pace, "count": 1_000_000})
    if kill == 1:
        # the access token runs out on the server's clock: the next request is refused
        server.control("POST", "/clock", {"advanceMs": 16 * 60_000})
    time.sleep(rng.uniform(0.6, 2.5))
    bridge.kill()
    token_requests += bridge.token_requests

# --- the last run delivers the rest ---------------------------------------------------------------
server.control("DELETE", "/faults")
bridge = start_bridge()
states = wait_until_delivered(queue_dir, time.time() + FINAL_WAIT_S)
token_requests += bridge.token_requests
# the monitor's first check may still be on its way when the queue is already empty
deadline = time.time() + 10
while True:
    status = (bridge.ask("network_status") or {}).get("ok") or {}
    if status.get("online") is True or time.time() >= deadline:
        break
    time.sleep(0.2)
checks.check("network_status online with its last check", status.get("online") is True and
             isinstance(status.get("lastOnlineAt"), int), json.dumps(status))
bridge.close()

checks.check("no row left undelivered", states == {"done": CAPTURES}, json.dumps(states))
result = reckon(server, expected)
checks.check("the server holds every capture exactly once",
             not result["lost"] and not result["duplicated"] and not result["unknown"],
             json.dumps({k: v for k, v in result.items() if k != "delivered"}))
for cid in expected:
    checks.check(f"{cid} complete and byte-identical", cid in result["delivered"])
checks.check("the expired token was refreshed", session.refreshes >= 1, f"requests={token_requests}")
log = open(os.path.join(tmp, "bridge.log"), encoding="utf-8", errors="replace").read()
checks.check("nothing refused for good", "upload refused for good" not in log)
checks.check("no token ever reached the log", session.access not in log and session.refresh_token not in log)

server.stop()
if checks.failed == 0:
    subprocess.run(["rm", "-rf", tmp])
else:
    print(f"kept {tmp} for a look")
sys.exit(checks.summary())
