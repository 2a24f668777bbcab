"""What the Python suites share: the pass/fail counters with their closing line, and the
version the tree builds."""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    def summary(self, label=None):
        """Prints the closing line "N passed, N failed"; the process's exit status."""
        print(f"{label + ': ' if label else ''}{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 else 1


def project_version():
    """The version in the top CMakeLists' project line."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(quorvel VERSION ([0-9.]+)", f.read(), re.M).group(1)
