"""A control command while relayed requests wait on a slow backend.

Starts the real shell under Xvfb with the stand-in backend answering every
request after DELAY seconds and, in alternating rounds (which side goes first
alternating too), times `get_backend_info` from the page: with nothing else
under way (the reference), and right after the page has sent COUNT relayed
requests that are still waiting for the backend. A call takes a fraction of a
millisecond and the page's clock counts whole ones, so each sample is a batch
of BATCH calls one after another, timed together and divided. Prints the
median of each, their ratio with the smallest and largest ratio of one round,
and how the held requests ended.

    python3 pool_lanes_bench.py /path/to/velmar [rounds] [count] [delay-seconds] [batch]
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession  # noqa: E402

TIMED = """
const [batch, done] = arguments;
const start = performance.now();
(async () => {
  for (let i = 0; i < batch; i++) await window.__VELMAR__.invoke('get_backend_info', {});
})().then(() => done({ms: (performance.now() - start) / batch}), e => done({error: String(e)}));
"""

SEND = """
const [count] = arguments;
window.__held = {done: 0, failures: []};
for (let i = 0; i < count; i++) {
  window.__VELMAR__.invoke('backend_request', {method: 'GET', path: '/health'}).then(
    () => { window.__held.done++; },
    e => { window.__held.done++; window.__held.failures.push(String(e)); });
}
return true;
"""


def timed(shell, batch):
    result = shell.execute_async(TIMED, batch)
    if "error" in result:
        raise RuntimeError("get_backend_info failed: %s" % result["error"])
    return result["ms"]


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    binary = argv[1]
    rounds = int(argv[2]) if len(argv) > 2 else 3
    count = int(argv[3]) if len(argv) > 3 else 80
    delay = float(argv[4]) if len(argv) > 4 else 12.0
    batch = int(argv[5]) if len(argv) > 5 else 200
    shell = ShellSession(binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend"),
                                  "VELMAR_DEVBACKEND_RESPONSE_DELAY": str(delay)})
    try:
        deadline = time.monotonic() + 60
        while shell.invoke("get_backend_info")[0] != "ok":
            if time.monotonic() > deadline:
                raise RuntimeError("the backend never reported")
        quiet, held, failures = [], [], []
        for round_ in range(rounds):
            if round_ % 2 == 0:
                quiet.append(timed(shell, batch))
            shell.execute(SEND, count)
            time.sleep(0.5)  # the requests reach the backend and wait there
            held.append(timed(shell, batch))
            end = time.monotonic() + delay * (count / 8 + 2)
            while shell.execute("return window.__held.done;") < count:
                if time.monotonic() > end:
                    raise RuntimeError("the held requests never ended")
                time.sleep(0.2)
            failures += shell.execute("return window.__held.failures;")
            if round_ % 2 == 1:
                quiet.append(timed(shell, batch))
        print("rounds: %d, %d relayed requests answered after %.1f s each; batches of %d calls"
              % (rounds, count, delay, batch))
        print("get_backend_info alone: median %.3f ms a call (min %.3f, max %.3f)"
              % (statistics.median(quiet), min(quiet), max(quiet)))
        print("get_backend_info behind the relayed requests: median %.3f ms a call (min %.3f, max %.3f)"
              % (statistics.median(held), min(held), max(held)))
        pairs = [h / q for h, q in zip(held, quiet)]
        print("ratio held/alone: %.2f (per round min %.2f, max %.2f)"
              % (statistics.median(held) / statistics.median(quiet), min(pairs), max(pairs)))
        print("relayed requests that failed: %d %s" % (len(failures), sorted(set(failures))[:3]))
    finally:
        shell.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
