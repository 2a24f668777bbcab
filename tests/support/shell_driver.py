"""A small WebDriver client for the program (WebKitWebDriver, W3C protocol over HTTP), as
the end-to-end suite and the benchmark use it. Every request has a timeout: a session whose
program died or refused automation would otherwise hang."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from process_tree import holder_of, wait_for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# {id, message} to the relay as a "quorvel-invoke" event; its "quorvel-answer" with our id
# resolves the promise, or rejects it with the reply text (a BridgeError's JSON, a refusal).
INVOKE = """
  const [cmd, args] = [arguments[0], arguments[1]];
  const id = 'driver-' + Math.random();
  return await new Promise((resolve, reject) => {
    const on = (event) => {
      let answer;
      try { answer = JSON.parse(event.detail); } catch (e) { return; }
      if (answer.id !== id) return;
      document.removeEventListener('quorvel-answer', on);
      if (typeof answer.error === 'string') reject(new Error(answer.error)); else resolve(answer.value);
    };
    document.addEventListener('quorvel-answer', on);
    document.dispatchEvent(new CustomEvent('quorvel-invoke', {detail: JSON.stringify({id, message: {cmd, args}})}));
  });"""


class Session:
    def __init__(self, program, env, work):
        self.port = free_port()
        self.output = open(os.path.join(work, "driver.log"), "ab")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=self.output, stderr=self.output)
        wait_for(self._reachable, 10)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "Quorvel", "webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}}
        try:
            self.id = self.call("POST", "/session", caps, timeout=30)["sessionId"]
        except Exception:
            # no session (the program died or refused): the driver must not outlive the test
            self.driver.terminate()
            self.driver.wait(10)
            self.output.close()
            raise

    def _reachable(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1)
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=15):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.loads(res.read())["value"]
        except urllib.error.HTTPError as e:
            return {"error": json.loads(e.read()).get("value")}

    def run(self, script, *args, timeout=15):
        """Runs an async function body in the page; a throw comes back as {"thrown": text}."""
        return self.call("POST", f"/session/{self.id}/execute/async",
                         {"script": "const done = arguments[arguments.length - 1];\n"
                                    f"(async () => {{ {script} }})().then(done, e => done({{thrown: String(e && e.message || e)}}));",
                          "args": list(args)}, timeout=timeout)

    def invoke(self, cmd, args=None):
        """A command through the shell's relay in the page's top frame, as the page sends it."""
        return self.run(INVOKE, cmd, args or {})

    def program_pid(self, lock_file, timeout=10):
        return wait_for(lambda: holder_of(lock_file), timeout)

    def start_tracking(self, project="Website", task="Design"):
        """Signs the core in with a stand-in token and starts a run with one-minute intervals
        and no activity threshold; answers the tracker snapshot."""
        self.invoke("auth_set", {"auth": {"accessToken": "t", "expiresAt": int(time.time() * 1000) + 3600_000,
                                          "apiBaseUrl": "http://127.0.0.1:9", "userId": "u1",
                                          "organisationId": "o1", "deviceId": "d1"}})
        settings = {"captureIntervalMinMinutes": 1, "captureIntervalMaxMinutes": 1, "minActivityThreshold": 0,
                    "captureAllMonitors": False, "blurScreenshots": False, "minSupportedVersion": "1.0.0",
                    "configVersion": "c1"}
        return self.invoke("tracker_start", {"request": {
            "target": {"projectId": "p1", "projectName": project, "taskId": "t1", "customTaskName": None,
                       "taskLabel": task},
            "settings": settings, "consent": {"version": "1", "acceptedAt": "2026-01-01T00:00:00.000Z"}}})

    def end(self):
        try:
            self.call("DELETE", f"/session/{self.id}", timeout=10)
        except OSError:
            pass
        self.driver.terminate()
        self.driver.wait(10)
        self.output.close()
