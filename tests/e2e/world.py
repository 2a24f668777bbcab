"""What the end-to-end run stands on, beside the development server (tests/support/devserver.py):
a virtual display with a window manager, the program's data and logs, and what else its figures depend on (the machine, other WebKit processes).
Everything started here is ended by `close()`, by process id."""
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import x11  # noqa: E402
from process_tree import stop_process, tree, wait_for  # noqa: E402


class Display:
    """Xvfb on a number it picks itself, and openbox on it (for the active window and a real
    close/activate path)."""

    def __init__(self, work, window_manager=True):
        self.xvfb, self.name = x11.start_xvfb("-noreset")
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
        return x11.windows(self.name, name, visible_only)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              text=True, timeout=20)

    def screenshot(self, path):
        return x11.screenshot(self.name, path)

    def painted(self):
        """The front end has drawn: the mark's orange is on the screen."""
        from PIL import ImageGrab
        img = ImageGrab.grab(xdisplay=self.name).crop((0, 0, 640, 800)).convert("RGB").resize((160, 200))
        return any(r > 180 and 60 < g < 130 and b < 60 for r, g, b in img.getdata())

    def close(self):
        stop_process(self.wm)
        stop_process(self.xvfb)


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


# --- what the figures depend on --------------------------------------------------------------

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
