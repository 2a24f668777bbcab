"""A program's processes as /proc shows them: the tree under a process (the program, its web
and network processes), what it costs in memory and CPU, who holds a lock file, and waiting
for or ending a process the tests started."""
import os
import subprocess
import time


def wait_for(predicate, timeout, step=0.1):
    """The predicate's first true answer within the timeout, else its answer at the end."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def stop_process(p, timeout=10):
    """Ends a process started by the tests: asked first, killed if it does not go in time."""
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def _stat(pid):
    # the fields after the command name, which may itself hold spaces and ") "
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()


def alive(pid):
    try:
        return _stat(pid)[0] != "Z"
    except OSError:
        return False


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


def tree(pid):
    """The process and all its descendants."""
    kids = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            kids.setdefault(int(_stat(p)[1]), []).append(int(p))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def pss_mb(pid):
    """The tree's proportional set size in MB, in all and by command name."""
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


def _ticks(pid):
    fields = _stat(pid)
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_seconds(pid):
    """The tree's CPU use so far in clock ticks, as seconds (keeps what finished threads used)."""
    total = 0
    for p in tree(pid):
        try:
            total += _ticks(p)
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def cpu_reading(pid):
    """The tree's CPU use: per thread from the scheduler's nanosecond counts, and per process
    in clock ticks (which keep what finished threads used)."""
    threads, ticks = {}, 0
    for p in tree(pid):
        try:
            ticks += _ticks(p)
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
