"""The web process's cheap levers, each against the program as it ships, in one run: first
paint of the sign-in screen (median of three fresh starts), then the heaviest interaction,
typing in the task prompt while the user has 500 open tasks (each keystroke's filtering, React
render, style and layout, measured in the page), and the tree's PSS with the prompt shown.
Under Xvfb with openbox on a private bus with an unlocked keyring, against the development
server, as the shell benchmark.

    dbus-run-session -- python3 bench/shell/levers_bench.py <build dir> <work dir>
"""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from bench_desktop import BenchDesktop, sign_in  # noqa: E402
from devserver import DevServer  # noqa: E402
from process_tree import holder_of, pss_mb, stop_process, wait_for  # noqa: E402

BUILD, WORK = sys.argv[1], sys.argv[2]
PROGRAM = os.path.join(BUILD, "src", "quorvel")
OPEN_TASKS = 500
VARIANTS = [("as shipped", {}), ("JSC_useJIT=0", {"JSC_useJIT": "0"}),
            ("GDK_GL=disable", {"GDK_GL": "disable"}),
            ("both", {"JSC_useJIT": "0", "GDK_GL": "disable"})]

# Types "task 4" letter by letter into the prompt's field and deletes it again, five times;
# each step is timed from the input event until the list is rendered and laid out.
TYPING = """
const done = arguments[arguments.length - 1];
const field = document.querySelector('input[name=task]');
const setValue = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;
const word = 'task 4';
const steps = [];
for (let round = 0; round < 5; round++) {
  for (let i = 1; i <= word.length; i++) steps.push(word.slice(0, i));
  for (let i = word.length - 1; i >= 0; i--) steps.push(word.slice(0, i));
}
const times = [];
(async () => {
  try {
  for (const value of steps) {
    const t0 = performance.now();
    setValue.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    void document.body.offsetHeight;
    times.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 20));
  }
  done({ times, items: document.querySelectorAll('.qv-task-list__item').length });
  } catch (e) { done({ error: String(e), done: times.length }); }
})();
"""

bench = BenchDesktop(WORK)
environment = bench.environment
painted = bench.painted


def first_paint(name, extra):
    times = []
    for i in range(4):
        env = environment(f"start-{name}-{i}", **extra)
        t0 = time.monotonic()
        app = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(painted, 30, step=0.02)
        if i:  # the first start warms the page cache of the libraries
            times.append(time.monotonic() - t0)
        stop_process(app, 30)
    return statistics.median(times)


def open_tasks(server):
    """Gives the demo user OPEN_TASKS open tasks in "Website redesign", through the API."""
    V = server.values
    status, raw = server.call("POST", "/api/v1/auth/desktop/login", {
        "email": V["DEMO_USER_PLAIN"], "password": V["DEMO_PASSWORD"],
        "device": {"installId": "levers-bench", "platform": "LINUX", "osVersion": "Debian 12",
                   "appVersion": "0.0.0", "hostname": "levers-bench"}})
    assert status == 200, raw
    data = json.loads(raw)["data"]
    token, org = data["accessToken"], data["organisation"]["id"]
    status, raw = server.call("GET", f"/api/v1/organisations/{org}/me/projects", token=token)
    assert status == 200, raw
    projects = json.loads(raw)["data"]
    projects = projects.get("projects", projects) if isinstance(projects, dict) else projects
    project = next(p for p in projects if p["name"] == "Website redesign")
    for n in range(len(project["openTasks"]), OPEN_TASKS):
        status, raw = server.call("POST", f"/api/v1/organisations/{org}/me/tasks/resolve",
                                  {"projectId": project["id"], "text": f"Task {n:03d}: review the copy of page {n}"},
                                  token=token)
        assert status in (200, 201), raw


def typing(name, extra, server):
    from page import Page  # noqa: E402
    V = server.values
    env = environment(f"typing-{name}", QUORVEL_API_URL=V["API_ORIGIN"], **extra)
    page = Page(PROGRAM, env, WORK)
    pid = wait_for(lambda: holder_of(os.path.join(env["XDG_DATA_HOME"], "com.quorvel.desktop", "instance.lock")), 15)
    try:
        sign_in(page, V)
        time.sleep(3)
        page.click("button", "Start")
        page.wait_heading("Start tracking", 10)
        page.choose("Project", "Website redesign")
        page.choose("Task", "Type a new task…")
        page.click("button", "Next")
        page.wait("css", "input[name=task]", timeout=10)
        time.sleep(3)
        page.call("POST", f"/session/{page.id}/timeouts", {"script": 120000})
        answer = page.call("POST", f"/session/{page.id}/execute/async", {"script": TYPING, "args": []},
                           timeout=120)
        if not isinstance(answer, dict) or "times" not in answer:
            raise RuntimeError(f"typing in the prompt: {answer!r}")
        total, _ = pss_mb(pid)
        times = sorted(answer["times"])
        return answer["items"], statistics.median(times), times[int(len(times) * 0.9)], total
    finally:
        page.end()
        end_program(pid)


def end_program(pid):
    """The program the driver started, asked to quit and waited for."""
    try:
        os.kill(pid, 15)
    except OSError:
        return
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30)


server = None
try:
    server = DevServer(os.path.join(BUILD, ".."), WORK)
    open_tasks(server)
    print(f"{'variant':<16} {'first paint':>12} {'keystroke median / p90':>26} {'PSS, prompt shown':>18}",
          flush=True)
    for name, extra in VARIANTS:
        paint = first_paint(name.replace(" ", "-"), extra)
        items, median, p90, total = typing(name.replace(" ", "-"), extra, server)
        print(f"{name:<16} {paint:>10.2f} s {median:>13.1f} / {p90:5.1f} ms {total:>15.0f} MB"
              f"   ({items} tasks listed at the end)", flush=True)
finally:
    if server:
        server.stop()
    bench.close()
