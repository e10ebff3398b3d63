"""What closing the player gives back: the page's process (WebKit's web process)
after open-play-close cycles of a long session's recording, in the real shell
under Xvfb against the stand-in backend.

Two sides, each run in a fresh shell, alternating (which goes first alternates
too): one cycle, and N cycles (default 20). A cycle opens the session, presses
"Play recording", waits until the audio has loaded and played a moment, then
presses "Stop and close". After the cycles the page idles (default 60 s) and
the web process's resident memory is read. Prints each run, the medians, the
ratio of the medians (N cycles / one) with the smallest and largest ratio of a
pair, and the goal (within 1.2x).

    python3 bench/player_cycles/player_cycles_bench.py [--runs R] [--cycles N]
        [--idle S] [--minutes M] [--binary build/velmar]
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))

from harness import ShellSession  # noqa: E402
from standin import rss_mb, shell_processes  # noqa: E402

# One cycle through the page as a person would: open, play, stop and close.
CYCLE = """
const [id, done] = arguments;
const wait = async (f, what, ms = 180000) => {
  const t0 = performance.now();
  for (;;) {
    const v = f();
    if (v) return v;
    if (performance.now() - t0 > ms) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const button = (root, name) => root && [...root.querySelectorAll('button')]
  .find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
(async () => {
  const t0 = performance.now();
  const list = document.querySelector('aside[aria-label="Saved sessions"]');
  (await wait(() => button(list, id), 'the session in the list')).click();
  const play = await wait(() => button(document.querySelector('[data-testid=session-detail]'),
                                       'Play recording'), 'Play recording');
  play.click();
  const audio = await wait(() => document.querySelector('[data-testid=player-audio]'), 'the audio');
  const loaded = performance.now() - t0;
  // The media stack under Xvfb now and then never starts: the recording was
  // still read, decoded and handed to the element, which is what is measured.
  const started = await wait(() => audio.readyState >= 1 || audio.error, 'the audio to load', 30000)
    .then(() => true, () => false);
  // Let it play a moment (the media stack under Xvfb may not start: then it only loaded).
  await new Promise((r) => setTimeout(r, 1000));
  button(document.querySelector('[data-testid=player-bar]'), 'Stop and close').click();
  await wait(() => !document.querySelector('[data-testid=player-bar]'), 'the player to close');
  done({ loaded, started, played: audio.currentTime,
         error: audio.error ? String(audio.error.code) : null });
})().catch((e) => done({ error: String(e) }));
"""

OPEN_SESSIONS = """
const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Sessions');
if (b) b.click();
return !!b;
"""


def side_run(binary, cycles, idle, minutes):
    session = ShellSession(binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
    try:
        session._call("POST", f"/session/{session.session_id}/timeouts", {"script": 600000})
        if not session.wait_until(
                "return !!document.querySelector('main[data-connection=\"connected\"]');", 40):
            raise SystemExit("the page did not connect to the backend")
        status, made = session.invoke("backend_request", {
            "method": "POST", "path": "/dev/sessions/long", "body": json.dumps({"minutes": minutes})})
        if status != "ok":
            raise SystemExit(f"no long session: {made}")
        sid = json.loads(made["body"])["id"]
        if not session.execute(OPEN_SESSIONS):
            raise SystemExit("no Sessions button")
        _, web = shell_processes(session)
        time.sleep(3)
        start = rss_mb(web)
        loads, stalled = [], 0
        for _ in range(cycles):
            # The client waits as long as the page's own script may (a slow load on a busy machine).
            r = session._call("POST", f"/session/{session.session_id}/execute/async",
                              {"script": CYCLE, "args": [sid]}, timeout=600)
            if r.get("error"):
                raise SystemExit(f"cycle failed: {r['error']}")
            loads.append(r["loaded"])
            stalled += 0 if r["started"] else 1
        end = rss_mb(web)
        time.sleep(idle)
        return {"start": start, "after": end, "idle": rss_mb(web),
                "load_ms": statistics.median(loads), "stalled": stalled}
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3, help="runs per side")
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--idle", type=float, default=60, help="seconds idle before reading")
    parser.add_argument("--minutes", type=int, default=60, help="length of the session's audio")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velmar"))
    args = parser.parse_args()

    results = {1: [], args.cycles: []}
    for i in range(args.runs):
        order = [1, args.cycles] if i % 2 == 0 else [args.cycles, 1]
        for n in order:
            r = side_run(args.binary, n, args.idle, args.minutes)
            results[n].append(r)
            print(f"run {i + 1}, {n:>2} cycle(s): web process {r['start']:.0f} MB before, "
                  f"{r['after']:.0f} MB after the cycles, {r['idle']:.0f} MB after {args.idle:g} s idle"
                  f" (median load {r['load_ms']:.0f} ms; audio that never started: {r['stalled']})",
                  flush=True)

    one = [r["idle"] for r in results[1]]
    many = [r["idle"] for r in results[args.cycles]]
    pairs = [b / a for a, b in zip(one, many)]
    ratio = statistics.median(many) / statistics.median(one)
    print(f"\nweb process after {args.idle:g} s idle, {args.minutes}-minute recording, "
          f"{args.runs} fresh shells per side")
    print(f"  1 cycle: median {statistics.median(one):.0f} MB (min {min(one):.0f}, max {max(one):.0f})")
    print(f"  {args.cycles} cycles: median {statistics.median(many):.0f} MB "
          f"(min {min(many):.0f}, max {max(many):.0f})")
    print(f"  ratio of medians {ratio:.2f}x (per pair min {min(pairs):.2f}x, max {max(pairs):.2f}x)")
    print(f"goal: {args.cycles} cycles within 1.2x of one: {'met' if ratio <= 1.2 else 'NOT met'}")


if __name__ == "__main__":
    main()
