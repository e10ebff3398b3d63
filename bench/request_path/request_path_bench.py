"""The page's request path against the backend itself.

Starts the real shell under Xvfb with the stand-in backend and, in alternating
batches, times GET /health three ways and two commands without the backend:
- from the page through `backend_request` (bridge, dispatcher, blocking pool,
  relay and the answer's way back), timed inside the page;
- directly from Python over loopback with the same request bytes the relay
  sends (a fresh connection per request, read until the backend closes), the
  reference;
- a cheap main-thread command (`crash_state`) from the page: the bridge alone;
- `get_backend_info` from the page, whose job finds the record at once: the
  bridge with the hand-offs to the blocking pool and back.
Prints the median per-request time of each and the ratio of the page's request
to the direct one, with the smallest and largest ratio of one batch pair.

    python3 request_path_bench.py /path/to/velmar [batches] [requests-per-batch]
"""
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession  # noqa: E402

PAGE_BATCH = """
const [name, args, count, done] = arguments;
(async () => {
  for (let i = 0; i < 5; i++) await window.__VELMAR__.invoke(name, args);  // warm up
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    const answer = await window.__VELMAR__.invoke(name, args);
    if (name === 'backend_request' && answer.status !== 200) throw new Error('status ' + answer.status);
  }
  done({ms: (performance.now() - start) / count});
})().catch(e => done({error: String(e)}));
"""


def direct_batch(info, count):
    request = ("GET /health HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               .format(**info).encode())
    address = (info["host"], info["port"])

    def once():
        with socket.create_connection(address) as s:
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(16384)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(b"HTTP/1.0 200") and not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("direct request failed: %r" % answer[:40])

    for _ in range(5):
        once()
    start = time.perf_counter()
    for _ in range(count):
        once()
    return (time.perf_counter() - start) * 1000 / count


def page_batch(shell, name, args, count):
    result = shell.execute_async(PAGE_BATCH, name, args, count)
    if "error" in result:
        raise RuntimeError("%s from the page failed: %s" % (name, result["error"]))
    return result["ms"]


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    binary = argv[1]
    batches = int(argv[2]) if len(argv) > 2 else 15
    count = int(argv[3]) if len(argv) > 3 else 100
    devbackend = os.path.join(ROOT, "devbackend")
    shell = ShellSession(binary, {"VELMAR_PROJECT_ROOT": devbackend})
    try:
        info = None
        deadline = time.monotonic() + 60
        while info is None and time.monotonic() < deadline:
            status = shell.invoke("get_backend_info")
            if status[0] == "ok":
                info = status[1]
        if info is None:
            raise RuntimeError("the backend never reported")
        health = {"method": "GET", "path": "/health"}
        page, direct, bridge, pooled = [], [], [], []
        sides = [
            lambda: page.append(page_batch(shell, "backend_request", health, count)),
            lambda: direct.append(direct_batch(info, count)),
            lambda: bridge.append(page_batch(shell, "crash_state", {}, count)),
            lambda: pooled.append(page_batch(shell, "get_backend_info", {}, count)),
        ]
        for batch in range(batches):
            # The sides take turns going first, so that drift in the machine's
            # load (or what one leaves warm) favours none of them.
            for k in range(len(sides)):
                sides[(batch + k) % len(sides)]()
        page_ms = statistics.median(page)
        direct_ms = statistics.median(direct)
        bridge_ms = statistics.median(bridge)
        print("batches: %d x %d requests" % (batches, count))
        print("median GET /health through the bridge: %.3f ms" % page_ms)
        print("median GET /health directly from Python: %.3f ms" % direct_ms)
        print("median crash_state round trip (bridge alone): %.3f ms" % bridge_ms)
        print("median get_backend_info round trip (bridge and blocking pool): %.3f ms"
              % statistics.median(pooled))
        # The batches ran in pairs, so each pair's ratio shows the spread.
        pairs = [p / d for p, d in zip(page, direct)]
        print("ratio bridge/direct: %.2f (median of medians; per batch min %.2f, max %.2f)"
              % (page_ms / direct_ms, min(pairs), max(pairs)))
    finally:
        shell.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
