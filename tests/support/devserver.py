"""quorvel-devserver as the whole-program suites run it: the demo data in a folder of the run,
its log beside it, on a free port. `stop()` and `start()` again keep the port and the data, as
a server that went away and came back."""
import json
import os
import subprocess
import urllib.error
import urllib.request

from process_tree import stop_process


class DevServer:
    """The server's data in `folder`/server and its log in `folder`/devserver.log; `values` are
    the lines it prints before READY (CONTROL_TOKEN, the demo user, ...)."""

    def __init__(self, root, folder):
        self.exe = os.path.join(root, "build", "tools", "devserver", "quorvel-devserver")
        self.data = os.path.join(folder, "server")
        self.log = os.path.join(folder, "devserver.log")
        self.port = 0
        self.p = None
        self.values = {}
        self.start()

    def start(self):
        with open(self.log, "ab") as log:
            self.p = subprocess.Popen([self.exe, "--data", self.data, "--listen", f"127.0.0.1:{self.port}",
                                       "--seed", "demo"], stdout=subprocess.PIPE, stderr=log, text=True)
        values = {}
        for line in self.p.stdout:
            line = line.strip()
            if line == "READY":
                break
            if line.startswith("listening on "):
                values["BASE"] = line[len("listening on "):]
            elif "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
        if "BASE" not in values:
            raise RuntimeError("the development server did not start")
        self.values = values
        self.base = values["BASE"]
        self.api = self.base + "/api/v1"
        self.port = int(self.base.rsplit(":", 1)[1])

    def stop(self):
        stop_process(self.p, 20)
        self.p.stdout.close()

    def running(self):
        return self.p is not None and self.p.poll() is None

    def call(self, method, path, body=None, token=None, control=False):
        """The status and body of one request; an HTTP error is an answer like any other."""
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        if control:
            headers["X-Control-Token"] = self.values["CONTROL_TOKEN"]
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def control(self, method, path, body=None):
        """A control route's data; a refusal fails the run."""
        status, raw = self.call(method, "/__control" + path, body, control=True)
        if not 200 <= status < 300:
            raise RuntimeError(f"{method} {path}: {status} {raw[:200]!r}")
        return json.loads(raw)["data"] if raw else None

    def activities(self):
        return self.control("GET", "/activities")
