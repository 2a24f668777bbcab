"""What the end-to-end run stands on: a virtual display with a window manager, the
development server (stopped and started again on the same port and data), the program's
environment, and the measurements of its process tree. Everything started here is ended by
`close()`, by process id."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time
import urllib.error
import urllib.request


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def stop_process(p, timeout=10):
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Display:
    """Xvfb on a number it picks itself, and openbox on it (for the active window and a real
    close/activate path)."""

    def __init__(self, work, window_manager=True):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):  # the number and the newline may come apart
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()
        self.wm = None
        if window_manager and shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "openbox.log"), "ab"))
            # ready once it has claimed the screen: the supporting-WM check window exists
            wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"), 10)

    def xprop_root(self, prop):
        return subprocess.run(["xprop", "-root", "-display", self.name, prop], capture_output=True,
                              text=True).stdout

    def active_window(self):
        out = self.xprop_root("_NET_ACTIVE_WINDOW")
        try:
            return int(out.split("#")[1].split(",")[0].strip(), 16)
        except (IndexError, ValueError):
            return None

    def windows(self, name, visible_only=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", name]
        out = subprocess.run(args, env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True)
        return [int(x) for x in out.stdout.split()]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              text=True, timeout=20)

    def screenshot(self, path):
        try:
            from PIL import ImageGrab
            ImageGrab.grab(xdisplay=self.name).save(path)
            return True
        except Exception as e:  # a missing picture is not a failure of the program
            print(f"note: no screenshot {path}: {e}", flush=True)
            return False

    def painted(self):
        """The front end has drawn: the mark's orange is on the screen."""
        from PIL import ImageGrab
        img = ImageGrab.grab(xdisplay=self.name).crop((0, 0, 640, 800)).convert("RGB").resize((160, 200))
        return any(r > 180 and 60 < g < 130 and b < 60 for r, g, b in img.getdata())

    def close(self):
        stop_process(self.wm)
        stop_process(self.xvfb)


class DevServer:
    """quorvel-devserver in a folder of the run; `stop()` and `start()` again keep the port and
    the data, as a server that went away and came back."""

    def __init__(self, exe, data, log):
        self.exe, self.data, self.log = exe, data, log
        self.port = 0
        self.p = None
        self.values = {}
        self.start()

    def start(self):
        self.p = subprocess.Popen([self.exe, "--data", self.data, "--listen", f"127.0.0.1:{self.port}",
                                   "--seed", "demo"], stdout=subprocess.PIPE, text=True,
                                  stderr=open(self.log, "ab"))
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
        self.port = int(self.base.rsplit(":", 1)[1])

    def stop(self):
        stop_process(self.p)
        self.p.stdout.close()

    def running(self):
        return self.p is not None and self.p.poll() is None

    def control(self, method, path, body=None):
        req = urllib.request.Request(self.base + "/__control" + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json",
                                              "X-Control-Token": self.values["CONTROL_TOKEN"]})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                raw = r.read()
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:200]!r}")
        return json.loads(raw)["data"] if raw else None

    def activities(self):
        return self.control("GET", "/activities")


# --- the program's data ---------------------------------------------------------------------

class Queue:
    """The program's capture queue, read beside it (the database is in WAL mode)."""

    def __init__(self, data_home):
        self.dir = os.path.join(data_home, "com.quorvel.desktop", "queue")

    def rows(self):
        path = os.path.join(self.dir, "queue.sqlite3")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute("SELECT * FROM captures ORDER BY captured_at")]
        except sqlite3.Error:
            return []
        finally:
            db.close()

    def image_digests(self, capture_id):
        folder = os.path.join(self.dir, "images", capture_id)
        out = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                out[name.split(".")[0]] = hashlib.sha256(f.read()).hexdigest()
        return out


def log_records(log_file, message=None):
    """The program's log lines (optionally only those with `message`), with their time."""
    out = []
    try:
        with open(log_file, encoding="utf-8", errors="replace") as f:
            for line in f:
                if message is None or message in line:
                    out.append(line.rstrip("\n"))
    except FileNotFoundError:
        pass
    return out


def log_time(line):
    """Seconds since the epoch of a log line starting 2024-05-01T10:00:00.123456Z."""
    import datetime
    stamp = line.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def log_field(line, name):
    for part in line.split():
        if part.startswith(name + "="):
            return part.split("=", 1)[1].strip('"')
    return None


def holder_of(lock_file):
    """The process holding the data folder's lock."""
    target = os.path.realpath(lock_file)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.path.realpath(f"/proc/{pid}/fd/{fd}") == target:
                    return int(pid)
        except OSError:
            pass
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except OSError:
        return False


# --- what the process tree costs --------------------------------------------------------------

def tree(pid):
    kids = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/stat") as f:
                kids.setdefault(int(f.read().rsplit(") ", 1)[1].split()[1]), []).append(int(p))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def pss_mb(pid):
    parts = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                kb = next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
            parts[comm] = parts.get(comm, 0) + kb / 1024
        except (OSError, StopIteration):
            pass
    return sum(parts.values()), parts


def cpu_reading(pid):
    """The tree's CPU use: per thread from the scheduler's nanosecond counts, and per process
    in clock ticks (which keep what finished threads used)."""
    threads, ticks = {}, 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime + stime
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    threads[(p, t)] = int(f.read().split()[0])
        except OSError:
            pass
    return threads, ticks / os.sysconf("SC_CLK_TCK")


def cpu_between(before, after):
    """CPU seconds used between two readings: the threads' counts (a thread that ended in
    between is missing from them), and the clock-tick total (coarse, but complete)."""
    threads = sum(ns - before[0].get(key, 0) for key, ns in after[0].items()) / 1e9
    return threads, after[1] - before[1]


def others_sharing(pid):
    """WebKit and Quorvel processes outside the tree: with them running, the libraries' pages
    are shared with more processes and the tree's PSS reads lower."""
    mine = set(tree(pid))
    count = 0
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(p) not in mine and comm != "WebKitWebDriver" and (comm.startswith("WebKit") or comm == "quorvel"):
            count += 1
    return count


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {model}, load average {load}"


def totp(secret, now=None):
    """RFC 6238: SHA-1, 30-second steps, 6 digits, from a Base32 secret."""
    import base64
    import hmac
    import struct
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    counter = struct.pack(">Q", int((time.time() if now is None else now) // 30))
    mac = hmac.new(key, counter, "sha1").digest()
    offset = mac[-1] & 0x0F
    return f"{(struct.unpack('>I', mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1_000_000:06d}"


def send_signal(pid, sig=signal.SIGTERM):
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False
