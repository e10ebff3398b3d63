"""How soon the page is connected once the backend is ready.

In both start orders: the backend ready after the page has loaded (the
stand-in reports after a delay, as a real backend does once its models are
loaded, so the page is up and waiting) and before it (the stand-in reports at
once, while the page still loads: its own load is then part of the time).
For each order, alternates two sides (which goes first alternating too), each
a fresh start in a throwaway home:
- the shell: the real shell under Xvfb, started as a user starts it (no
  automation). Measured from the shell's "backend_ready" line to the page's
  first request after it connected (the recording store's, sent in the same
  turn);
- the reference: the same stand-in started directly, watched the way the shell
  watches it (the runtime file read every 150 ms) by a client that then asks
  "/health" itself: from noticing the record to the health answer, the same
  work without the shell and the page between.
Prints, per order, the median of each side with its min and max, the ratio of
medians with the smallest and largest ratio of one pair, and, for the shell,
the time from the runtime file in place to connected and where the time went.

    python3 connect_time_bench.py /path/to/velmar [pairs] [report-delay-s]
"""
import datetime
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Xvfb, read_event_log, shell_environment  # noqa: E402

BACKEND = os.path.join(HERE, "timed_backend.py")
DEVBACKEND = os.path.join(ROOT, "devbackend")
POLL_S = 0.150  # the shell's step for the runtime file


def stamp_ms(text):
    moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000


def read_times(path):
    """(ms, text) pairs of the timed stand-in, in the order written."""
    try:
        with open(path, encoding="utf-8") as f:
            return [(float(ms), text) for ms, text in (line.rstrip("\n").split(" ", 1) for line in f)]
    except FileNotFoundError:
        return []


def first(times, predicate):
    return next((ms for ms, text in times if predicate(text)), None)


def after_health(text):
    return not text.startswith("GET /health") and text != "runtime"


def shell_side(binary, delay):
    home = tempfile.mkdtemp(prefix="velmar-bench-connect-")
    times = os.path.join(home, "times")
    xvfb = Xvfb()
    env = shell_environment(home, xvfb.display, {
        "VELMAR_BACKEND": BACKEND, "VELMAR_BENCH_DEVBACKEND": DEVBACKEND, "VELMAR_BENCH_TIMES": times,
        "VELMAR_DEVBACKEND_REPORT_DELAY": str(delay)})
    shell = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30 + delay
        while time.monotonic() < deadline and first(read_times(times), after_health) is None:
            time.sleep(0.05)
        noted = read_times(times)
        connected = first(noted, after_health)
        if connected is None:
            raise RuntimeError("the page never connected: %r" % noted)
        ready = next(stamp_ms(e["ts"]) for e in read_event_log(home) if e["event"] == "backend_ready")
        written = first(noted, lambda t: t == "runtime")
        return {"ready": connected - ready, "file": connected - written, "noticed": ready - written,
                "health": first(noted, lambda t: t.startswith("GET /health")) - ready,
                "healths": sum(1 for _, t in noted if t.startswith("GET /health"))}
    finally:
        shell.send_signal(signal.SIGTERM)
        try:
            shell.wait(15)
        except subprocess.TimeoutExpired:
            shell.kill()
            shell.wait()
        xvfb.stop()
        shutil.rmtree(home, ignore_errors=True)


def reference_side(delay):
    home = tempfile.mkdtemp(prefix="velmar-bench-connect-")
    times = os.path.join(home, "times")
    runtime = os.path.join(home, "backend-runtime.json")
    env = dict(os.environ, VELMAR_BENCH_DEVBACKEND=DEVBACKEND, VELMAR_BENCH_TIMES=times,
               VELMAR_DEVBACKEND_REPORT_DELAY=str(delay))
    backend = subprocess.Popen([sys.executable, BACKEND, "--token-file", runtime], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30 + delay
        record = None
        while record is None and time.monotonic() < deadline:
            try:
                with open(runtime, encoding="utf-8") as f:
                    record = json.load(f)
            except (OSError, ValueError):
                time.sleep(POLL_S)
        if record is None:
            raise RuntimeError("the stand-in never reported")
        noticed = time.time() * 1000
        request = ("GET /health HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n").format(**record).encode()
        with socket.create_connection((record["host"], record["port"])) as s:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(16384):
                answer += chunk
        if b" 200 " not in answer.split(b"\r\n", 1)[0]:
            raise RuntimeError("health failed: %r" % answer[:60])
        return time.time() * 1000 - noticed
    finally:
        backend.terminate()
        backend.wait(10)
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    return "median %.0f ms (min %.0f, max %.0f)" % (statistics.median(values), min(values), max(values))


def report(order, delay, pairs, shell, reference):
    after_ready = [s["ready"] for s in shell]
    print("backend ready %s: %d pairs, the stand-in reporting %.1f s after its start"
          % (order, pairs, delay))
    print("  shell: backend_ready to connected: %s" % spread(after_ready))
    print("  shell: runtime file in place to connected: %s" % spread([s["file"] for s in shell]))
    print("  shell: runtime file in place to backend_ready (the watcher's look): %s"
          % spread([s["noticed"] for s in shell]))
    print("  shell: backend_ready to the first /health: %s; /health asked %s times"
          % (spread([s["health"] for s in shell]), sorted({s["healths"] for s in shell})))
    print("  reference: record noticed to health answered: %s" % spread(reference))
    ratios = [s / max(r, 0.001) for s, r in zip(after_ready, reference)]
    print("  ratio shell/reference: %.2f (median of medians; per pair min %.2f, max %.2f)"
          % (statistics.median(after_ready) / max(statistics.median(reference), 0.001),
             min(ratios), max(ratios)))


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[1])
    pairs = int(argv[2]) if len(argv) > 2 else 15
    delay = float(argv[3]) if len(argv) > 3 else 2.0
    for order, report_delay in (("after the page loaded", delay), ("before the page loaded", 0.0)):
        shell, reference = [], []
        for pair in range(pairs):
            # Alternating keeps drift in the machine's load from favouring either side.
            if pair % 2 == 0:
                shell.append(shell_side(binary, report_delay))
                reference.append(reference_side(report_delay))
            else:
                reference.append(reference_side(report_delay))
                shell.append(shell_side(binary, report_delay))
        report(order, report_delay, pairs, shell, reference)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
