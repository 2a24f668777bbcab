#!/usr/bin/env python3
"""Keeps the layers of src/ apart: a file may include its own folder and the folders below it,
never one above it or a sibling beside it. The order is written here once.

    tools/checks/check_includes.py [ROOT]    # exit 1 and one line per include that goes up
"""
import pathlib
import re
import sys

# Lowest first. Folders in one tuple are siblings: none includes another.
LAYERS = [
    ("diag",),                                         # the logger; uses nothing of ours
    ("util",),                                         # small shared helpers, the HTTP client
    ("bridge",),                                       # the bridge's vocabulary
    ("queue", "capture", "sensors", "state", "update"),  # the subsystems
    ("reports", "engine"),                             # above the subsystems they use
    ("app",),                                          # the Core, set-up, the command surface
    ("shell",),                                        # window, tray, notifications (GTK)
    ("", "tools/bridge", "tools/session-probe"),       # the programs: src/main.cpp, the tools
]
# Fakes and test helpers: test code of any layer below app may use them, nothing else may.
TESTING = "testing"
TESTING_MAY_USE_UP_TO = "engine"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/[^"]+"')


def rank_of(folder):
    for rank, names in enumerate(LAYERS):
        if folder in names:
            return rank
    return None


def is_test_code(rel):
    name = rel.name
    return (name.endswith("_test.cpp") or "test_support" in name or "test_util" in name
            or "testing" in rel.parts[:-1])


def folder_of(rel):
    """The layer a file under the checked roots belongs to."""
    parts = rel.parts
    if parts[0] == "tools":
        return "/".join(parts[:2])
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 else ""
    return None


def check(root):
    problems = []
    files = sorted([*root.glob("src/**/*.[ch]pp"), *root.glob("tools/bridge/**/*.[ch]pp"),
                    *root.glob("tools/session-probe/**/*.[ch]pp")])
    testing_rank = rank_of(TESTING_MAY_USE_UP_TO)
    for path in files:
        rel = path.relative_to(root)
        folder = folder_of(rel)
        own = testing_rank if folder == TESTING else rank_of(folder)
        if own is None:
            problems.append(f"{rel}: its folder '{folder}' has no place in the layers")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target == folder:
                continue
            if target == TESTING:
                if folder != TESTING and not is_test_code(rel):
                    problems.append(f"{rel}:{number}: includes the test helpers ({line.strip()}) "
                                    "from code that ships")
                continue
            rank = rank_of(target)
            if rank is None:
                continue  # not one of ours (a system or library header in quotes)
            if rank > own:
                problems.append(f"{rel}:{number}: {line.strip()} goes up, from '{folder or 'src'}' "
                                f"to '{target}'")
            elif rank == own and folder != TESTING:
                problems.append(f"{rel}:{number}: {line.strip()} reaches a sibling, from "
                                f"'{folder}' to '{target}'")
    return files, problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
    if len(sys.argv) <= 1:
        root = root.parents[2]
    files, problems = check(root)
    for p in problems:
        print(p)
    print(f"checked the includes of {len(files)} files: {len(problems)} out of order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
