"""Long lists in the real shell under Xvfb against the stand-in backend: opening
Sessions with 10,000 saved sessions and switching to the board with 5,000 tasks,
against the same with 10 of each (plus the stand-in's few seed items).

Two shells run side by side, one per side (the stand-in's
VELMAR_DEVBACKEND_MORE_SESSIONS / _MORE_TASKS); the rounds alternate which
side goes first. A round switches to the board (timed from the click to the
second frame after the cards are drawn) and then opens Sessions (timed from the
click to the second frame after the list's reload from the backend is drawn).
After each round the web process's resident memory is read. Prints each
round, the medians, the ratio of the medians (large / small) with the smallest
and largest ratio of a round, the page's memory per 1,000 rows, and the goals:
within 3x, and at most 20 MB per 1,000 rows.

    python3 bench/list_scale/list_scale_bench.py [--rounds R] [--sessions N] [--tasks N]
        [--binary build/velmar] [--screenshot path.png]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))

from harness import ShellSession  # noqa: E402
from standin import backend_call, rss_mb, shell_processes  # noqa: E402

# Clicks a header button and answers the time until the screen is drawn. For
# Sessions that is the list's reload from the backend (sent on opening): the
# bench renamed the top session behind the page's back just before, so the
# reload is drawn once that row shows its new name.
OPEN = """
const [name, label, done] = arguments;
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const ready = name === 'Sessions'
  ? () => [...document.querySelectorAll('aside li[data-session] button')]
      .some((b) => b.textContent.trim() === label)
  : () => document.querySelectorAll('[data-testid=task-card]').length > 0;
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
const t0 = performance.now();
button.click();
(async () => {
  while (!ready()) {
    if (performance.now() - t0 > 120000) throw new Error('timed out opening ' + name);
    await new Promise((r) => setTimeout(r, 1));
  }
  await frames();
  done({ ms: performance.now() - t0,
         rows: document.querySelectorAll('aside li[data-session], [data-testid=task-card]').length,
         nodes: document.getElementsByTagName('*').length });
})().catch((e) => done({ error: String(e) }));
"""

# The answer alone: the same GET /sessions through the shell's relay and bridge,
# parsed, as the page's opening reads it; what opening costs beyond this is the
# page's own work (checking, grouping, drawing).
FETCH = """
const done = arguments[0];
const t0 = performance.now();
window.__VELMAR__.invoke('backend_request', { method: 'GET', path: '/sessions', body: null })
  .then((a) => { JSON.parse(a.body); done({ ms: performance.now() - t0 }); },
        (e) => done({ error: String(e) }));
"""

SCROLL_MIDDLE = """
const s = document.querySelector('aside[aria-label="Saved sessions"] .overflow-y-auto');
s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;
return s.scrollTop;
"""


def start(binary, sessions, tasks):
    session = ShellSession(binary, {
        "VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend"),
        "VELMAR_DEVBACKEND_MORE_SESSIONS": str(sessions),
        "VELMAR_DEVBACKEND_MORE_TASKS": str(tasks)})
    session._call("POST", f"/session/{session.session_id}/timeouts", {"script": 600000})
    if not session.wait_until(
            "return !!document.querySelector('main[data-connection=\"connected\"]');", 60):
        raise SystemExit("the page did not connect to the backend")
    # The board's first load out of the way.
    if not session.wait_until("return document.querySelectorAll('[data-testid=task-card]').length"
                              " > 0 || !!document.querySelector('[data-testid=board-empty]');", 60):
        raise SystemExit("the board did not load")
    info = session.invoke("get_backend_info")[1]
    listing = backend_call(info, "GET", "/sessions")["sessions"]
    top = next(x["id"] for x in listing if x.get("meeting") == "Roadmap review")
    return {"session": session, "web": shell_processes(session)[1], "info": info, "top": top}


def opened(session, name, label=None):
    r = session.execute_async(OPEN, name, label)
    if r.get("error"):
        raise SystemExit(r["error"])
    return r


def median(xs):
    return statistics.median(xs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sessions", type=int, default=10_000)
    parser.add_argument("--tasks", type=int, default=5_000)
    parser.add_argument("--small", type=int, default=10, help="sessions and tasks on the small side")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velmar"))
    parser.add_argument("--screenshot", help="Sessions of the large side scrolled to the middle")
    args = parser.parse_args()

    sides = {}
    try:
        sides["small"] = start(args.binary, args.small, args.small)
        sides["large"] = start(args.binary, args.sessions, args.tasks)
        time.sleep(5)
        results = {k: {"board": [], "sessions": [], "fetch": [], "rss": []} for k in sides}
        for i in range(args.rounds):
            order = ["small", "large"] if i % 2 == 0 else ["large", "small"]
            for side in order:
                shell = sides[side]
                board = opened(shell["session"], "Board")
                time.sleep(0.5)
                label = f"Roadmap review {i + 1}"
                backend_call(shell["info"], "POST", f"/sessions/{shell['top']}/label",
                             {"label": label})
                listed = opened(shell["session"], "Sessions", label)
                time.sleep(0.5)
                fetched = shell["session"].execute_async(FETCH)
                if fetched.get("error"):
                    raise SystemExit(fetched["error"])
                time.sleep(0.5)
                rss = rss_mb(shell["web"])
                for key, value in (("board", board["ms"]), ("sessions", listed["ms"]),
                                   ("fetch", fetched["ms"]), ("rss", rss)):
                    results[side][key].append(value)
                print(f"round {i + 1} {side:5}: board {board['ms']:7.1f} ms ({board['rows']} cards"
                      f" drawn), Sessions {listed['ms']:7.1f} ms ({listed['rows']} rows drawn,"
                      f" {listed['nodes']} elements; the answer alone {fetched['ms']:.1f} ms),"
                      f" web process {rss:.0f} MB", flush=True)
        if args.screenshot:
            session = sides["large"]["session"]
            session.execute(SCROLL_MIDDLE)
            time.sleep(1)
            try:
                session.screenshot(args.screenshot)
            except Exception as err:  # a late WebDriver screenshot may never answer
                print(f"no screenshot: {err}")
    finally:
        for shell in sides.values():
            shell["session"].close()

    print(f"\n{args.rounds} rounds, sides alternating; small: {args.small} generated sessions and "
          f"tasks (+ the seed's), large: {args.sessions} sessions, {args.tasks} tasks")
    verdicts = []
    for key, text in (("sessions", "opening Sessions"), ("board", "switching to the board")):
        small, large = results["small"][key], results["large"][key]
        pairs = [b / a for a, b in zip(small, large)]
        ratio = median(large) / median(small)
        print(f"  {text}: {median(large):.1f} ms against {median(small):.1f} ms, ratio of medians "
              f"{ratio:.2f}x (per round min {min(pairs):.2f}x, max {max(pairs):.2f}x)")
        verdicts.append((f"{text} within 3x", ratio <= 3))
    own = {side: [max(0.0, o - f) for o, f in zip(results[side]["sessions"], results[side]["fetch"])]
           for side in results}
    pairs = [b / a for a, b in zip(own["small"], own["large"]) if a > 0]
    print(f"  opening Sessions less the answer alone (the stand-in's listing, the relay, the parse):"
          f" {median(own['large']):.1f} ms against {median(own['small']):.1f} ms, ratio of medians "
          f"{median(own['large']) / max(median(own['small']), 1e-9):.2f}x"
          + (f" (per round min {min(pairs):.2f}x, max {max(pairs):.2f}x)" if pairs else ""))
    fs, fl = results["small"]["fetch"], results["large"]["fetch"]
    print(f"  the answer alone: {median(fl):.1f} ms against {median(fs):.1f} ms")
    rows = (args.sessions + args.tasks) - 2 * args.small
    small, large = results["small"]["rss"], results["large"]["rss"]
    per = (median(large) - median(small)) / (rows / 1000)
    print(f"  web process: {median(large):.0f} MB against {median(small):.0f} MB "
          f"(large min {min(large):.0f}, max {max(large):.0f}; small min {min(small):.0f}, "
          f"max {max(small):.0f}): {per:.1f} MB per 1,000 rows (data included)")
    verdicts.append(("page memory <= 20 MB per 1,000 rows", per <= 20))
    print("goals: " + "; ".join(f"{t}: {'met' if ok else 'NOT met'}" for t, ok in verdicts))


if __name__ == "__main__":
    main()
