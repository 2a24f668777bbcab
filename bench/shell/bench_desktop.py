"""What the window benchmarks share: a virtual display with a window manager and the suites'
stand-in tray host and notification daemon, a private environment for each program run,
whether the front end has painted, and the demo user's sign-in through the page."""
import os
import subprocess
import sys

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import x11  # noqa: E402
from desktop_bus import DesktopBus  # noqa: E402
from process_tree import wait_for  # noqa: E402


class BenchDesktop:
    """Xvfb with openbox and the stand-in desktop bus, until `close()`."""

    def __init__(self, work):
        self.work = work
        self.xvfb, self.display = x11.start_xvfb()
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bus = DesktopBus()

    def environment(self, run, **extra):
        """A program run's own home, data, configuration, state and runtime folders."""
        base = os.path.join(self.work, run)
        os.makedirs(os.path.join(base, "run"), mode=0o700, exist_ok=True)
        env = dict(os.environ, DISPLAY=self.display, NO_AT_BRIDGE="1", HOME=os.path.join(base, "home"),
                   XDG_DATA_HOME=os.path.join(base, "data"), XDG_CONFIG_HOME=os.path.join(base, "config"),
                   XDG_STATE_HOME=os.path.join(base, "state"), XDG_RUNTIME_DIR=os.path.join(base, "run"),
                   **extra)
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        return env

    def painted(self):
        """The front end has drawn: its orange (the mark, a main button) is on the screen, more
        of it than the window manager's title bar shows with the window's icon."""
        from PIL import ImageGrab
        img = ImageGrab.grab(xdisplay=self.display).convert("RGB")
        return sum(1 for r, g, b in img.getdata() if r > 180 and 60 < g < 130 and b < 60) >= 600

    def close(self):
        self.bus.stop()
        self.wm.terminate()
        self.xvfb.terminate()
        self.xvfb.wait(10)


def sign_in(page, values):
    """The demo user signed in through the page (with the consent, the first time), or the kept
    session resumed; returns once the main screen shows."""
    wait_for(lambda: page.find("css", "[data-testid=user-name]") or page.find("css", "input[type=email]"), 30)
    if not page.find("css", "[data-testid=user-name]"):
        page.fill("Email", values["DEMO_USER_PLAIN"])
        page.fill("Password", values["DEMO_PASSWORD"])
        page.click("button", "Sign in")
        if page.wait_heading("Before you start", 20):
            page.click("button", "I agree, continue")
    page.wait("css", "[data-testid=user-name]", timeout=20)
