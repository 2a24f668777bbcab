#!/usr/bin/env python3
"""Runs the shared table of commands (tests/contract/commands.json) against the headless bridge:
each run on a fresh bridge with empty folders, one request at a time, each answer compared with
the table's. The front end's simulated core runs the same table in its Vitest suite.

    bridge_contract.py BRIDGE [TABLE]    # one FAIL block per differing answer; "N passed, N failed"
"""
import json
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading

ANSWER_SECONDS = 20


def read_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)


def answer_of(lines, request_id):
    """The answer to `request_id`, skipping the events the bridge writes meanwhile."""
    while True:
        try:
            line = lines.get(timeout=ANSWER_SECONDS)
        except queue.Empty:
            raise TimeoutError(f"no answer to request {request_id} in {ANSWER_SECONDS} s") from None
        if line is None:
            raise EOFError(f"the bridge ended before answering request {request_id}")
        message = json.loads(line)
        if message.get("id") == request_id:
            return {key: value for key, value in message.items() if key != "id"}


def run_steps(bridge_path, run):
    """(step, expected, got) for each step of one run, on a bridge of its own."""
    with tempfile.TemporaryDirectory() as home:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": f"{home}/home",
            "XDG_DATA_HOME": f"{home}/data",
            "XDG_CONFIG_HOME": f"{home}/config",
            "XDG_STATE_HOME": f"{home}/state",
            # an X11 session as the permissions report sees it; no step opens the display
            "DISPLAY": ":97",
        }
        with open(f"{home}/stderr", "w") as stderr:
            bridge = subprocess.Popen([bridge_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=stderr, env=env, text=True)
            lines = queue.Queue()
            threading.Thread(target=read_lines, args=(bridge.stdout, lines), daemon=True).start()
            try:
                for number, step in enumerate(run["steps"], 1):
                    expected = {key: step[key] for key in ("ok", "err") if key in step}
                    bridge.stdin.write(json.dumps({"id": number, "cmd": step["cmd"],
                                                   "args": step["args"]}) + "\n")
                    bridge.stdin.flush()
                    try:
                        got = answer_of(lines, number)
                    except (TimeoutError, EOFError) as e:
                        got = {"error of the run": str(e)}
                    yield step, expected, got
            finally:
                bridge.stdin.close()
                try:
                    bridge.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    bridge.kill()
                    bridge.wait()


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    bridge_path = sys.argv[1]
    table_path = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "tests/contract/commands.json"
    table = json.loads(table_path.read_text())
    passed = failed = 0
    for run in table["runs"]:
        for step, expected, got in run_steps(bridge_path, run):
            if got == expected:
                passed += 1
                continue
            failed += 1
            print(f"FAIL {run['name']}: {step['cmd']} {json.dumps(step['args'])[:200]}")
            print(f"  expected: {json.dumps(expected)[:600]}")
            print(f"  got:      {json.dumps(got)[:600]}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
