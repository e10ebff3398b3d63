"""A 60-minute recording's playback answer (tens of MB of Base64 in JSON) through the
real shell against fetching the same bytes directly from the backend over loopback.

Headline: the relay and the bridge (from the page's `invoke` to its answer in the
page, its text touched in the middle so that text still to be joined counts)
against two references doing the same work, the three sides alternating over
several runs; for each, the ratio of the medians with the min/max of the per-run
ratios. The references: a direct fetch from Python with the same request bytes
the relay sends, and a plain web view's own fetch() of the same bytes from a page
of the stand-in's origin (WebKit's network path; `playback_page_fetch`, built
beside the shell, or VELMAR_PAGE_FETCH). The stand-in makes a long session's
answer once and then serves it ready-made, and it is made before the first run,
so no side includes its making. Apart from it: the shell's peak memory
(VmHWM): its growth over the body's size after the first answer, and its peak
after all runs against its peak after the first (answers must not pile up);
the page's process resident set before, after the first answer and after all;
and once, what the page then does with the answer (JSON, Base64, starting the
audio), which is WebKit's own work, not the shell's.

  VELMAR_BINARY=build/velmar python3 bench/playback/playback_bench.py [minutes] [runs]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession, session_shell_pid, web_process_pid  # noqa: E402

MINUTES = int(sys.argv[1]) if len(sys.argv) > 1 else 60
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 8

# The answer is kept on the page only as long as its length is read; touching its
# middle makes it one string (a string joined from pieces is copied on first use).
RELAY = """
const [id, done] = arguments;
const t0 = performance.now();
window.__VELMAR__.invoke('backend_request', {method: 'GET', path: `/sessions/${id}/playback`, body: null})
  .then((answer) => {
    answer.body.charCodeAt(answer.body.length >> 1);
    const ms = performance.now() - t0;
    done({ms, status: answer.status, body: answer.body.length});
  }, (e) => done({error: String(e)}));
"""

PLAY = """
const [id, done] = arguments;
window.__VELMAR__.invoke('backend_request', {method: 'GET', path: `/sessions/${id}/playback`, body: null})
  .then(async (answer) => {
    answer.body.charCodeAt(answer.body.length >> 1);  // joined here, as in the timed runs
    const t1 = performance.now();
    const parsed = JSON.parse(answer.body);
    const t2 = performance.now();
    // As the player does: the engine's decoder where it has one, else atob and a copy.
    const native = typeof Uint8Array.fromBase64 === 'function';
    let bytes;
    if (native) {
      bytes = Uint8Array.fromBase64(parsed.b64);
    } else {
      const bin = atob(parsed.b64);
      bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    }
    const t3 = performance.now();
    const url = URL.createObjectURL(new Blob([bytes], {type: parsed.mime}));
    const a = new Audio();
    a.muted = true;
    a.src = url;
    // The media stack under Xvfb now and then never starts; the figures before it stand.
    let play;
    try {
      await Promise.race([a.play(), new Promise((_, fail) =>
        setTimeout(() => fail('did not start within 30 s'), 30000))]);
      play = `${(performance.now() - t3).toFixed(0)} ms`;
    } catch (e) {
      play = String(e);
    }
    a.pause();
    URL.revokeObjectURL(url);
    done({parse: t2 - t1, decode: t3 - t2, play, bytes: bytes.length, native});
  }, (e) => done({error: String(e)}));
"""


def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def direct_fetch(info, path):
    """The reference: the relay's own request bytes over a fresh loopback
    connection, read until the backend closes into one growing buffer."""
    request = ("GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               .format(path=path, **info).encode())
    t = time.perf_counter()
    with socket.create_connection((info["host"], info["port"])) as s:
        s.sendall(request)
        buffer = bytearray(1 << 20)
        used = 0
        while True:
            if used == len(buffer):
                buffer.extend(bytes(len(buffer)))
            n = s.recv_into(memoryview(buffer)[used:])
            if n == 0:
                break
            used += n
    ms = (time.perf_counter() - t) * 1000
    head_end = buffer.find(b"\r\n\r\n", 0, used)
    return ms, used - head_end - 4


class PageFetch:
    """The plain web view's fetch, one run per request, under the session's X server."""

    def __init__(self, session, info, path):
        program = os.environ.get("VELMAR_PAGE_FETCH") or os.path.join(
            os.path.dirname(os.path.abspath(os.environ["VELMAR_BINARY"])),
            "bench", "playback", "playback_page_fetch")
        self.proc = subprocess.Popen(
            [program, info["host"], str(info["port"]), info["token"], path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=session.env, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the page-fetch reference did not start")

    def run(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        result = json.loads(self.proc.stdout.readline())
        if "error" in result or result.get("status") != 200:
            raise RuntimeError(f"page fetch: {result}")
        return result["ms"], result["length"]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def page(s, script, sid):
    result = s._call("POST", f"/session/{s.session_id}/execute/async",
                     {"script": script, "args": [sid]}, timeout=900)
    if "error" in result:
        raise RuntimeError(result["error"])
    return result


def spread(ratios):
    return f"min {min(ratios):.2f}x, max {max(ratios):.2f}x"


def main():
    s = ShellSession(os.environ["VELMAR_BINARY"], {
        "VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
    try:
        if not s.wait_until("return !!document.querySelector('main[data-connection=\"connected\"]');", 40):
            raise RuntimeError("the page did not connect")
        _, made = s.invoke("backend_request", {
            "method": "POST", "path": "/dev/sessions/long",
            "body": json.dumps({"minutes": MINUTES})})
        sid = json.loads(made["body"])["id"]
        info = s.invoke("get_backend_info")[1]
        path = f"/sessions/{sid}/playback"
        s._call("POST", f"/session/{s.session_id}/timeouts", {"script": 600000})
        pid = session_shell_pid(s, os.environ["VELMAR_BINARY"])
        web = web_process_pid(pid)
        direct_fetch(info, path)  # the stand-in makes the answer here, once
        fetcher = PageFetch(s, info, path)
        before = rss_kb(pid, "VmHWM")
        web_before = rss_kb(web, "VmRSS")

        direct, fetched, relayed, first_peak, body = [], [], [], None, 0
        order = ("direct", "relay", "page")
        for run in range(RUNS):
            # Rotating which side goes first keeps drift in the machine's load
            # (and the backend's caches) from favouring any.
            sides = order[run % 3:] + order[:run % 3]
            for side in sides:
                if side == "direct":
                    ms, body = direct_fetch(info, path)
                    direct.append(ms)
                elif side == "page":
                    ms, length = fetcher.run()
                    fetched.append(ms)
                else:
                    answer = page(s, RELAY, sid)
                    if answer["status"] != 200:
                        raise RuntimeError(f"status {answer['status']}")
                    relayed.append(answer["ms"])
                    if first_peak is None:
                        first_peak = rss_kb(pid, "VmHWM")
                        web_first = rss_kb(web, "VmRSS")
        last_peak = rss_kb(pid, "VmHWM")
        web_last, web_peak = rss_kb(web, "VmRSS"), rss_kb(web, "VmHWM")
        fetcher.close()
        staged = page(s, PLAY, sid)

        ratios = [r / d for r, d in zip(relayed, direct)]
        page_ratios = [r / f for r, f in zip(relayed, fetched)]
        print(f"playback of a {MINUTES}-minute recording: {body / 1e6:.1f} MB answer "
              f"({staged['bytes'] / 1e6:.1f} MB of audio), {RUNS} runs, sides rotating")
        print(f"  direct loopback fetch: median {statistics.median(direct):.0f} ms "
              f"(min {min(direct):.0f}, max {max(direct):.0f})")
        print(f"  relay+bridge, page's invoke to its answer: median {statistics.median(relayed):.0f} ms "
              f"(min {min(relayed):.0f}, max {max(relayed):.0f})")
        print(f"  page's own fetch() in a plain web view: median {statistics.median(fetched):.0f} ms "
              f"(min {min(fetched):.0f}, max {max(fetched):.0f})")
        print(f"  ratio relay+bridge/direct (medians): "
              f"{statistics.median(relayed) / statistics.median(direct):.2f}x; per run {spread(ratios)}")
        print(f"  ratio relay+bridge/page fetch (medians): "
              f"{statistics.median(relayed) / statistics.median(fetched):.2f}x; per run {spread(page_ratios)}")
        print(f"  shell peak memory (VmHWM): {before / 1024:.0f} MB before, "
              f"{first_peak / 1024:.0f} MB after the first answer, {last_peak / 1024:.0f} MB "
              f"after all {RUNS}")
        print(f"    growth by the first answer over the body: "
              f"{(first_peak - before) * 1024 / body:.2f}x; peak after {RUNS} answers over the "
              f"peak after one: {last_peak / first_peak:.2f}x")
        print(f"  page's process (its resident set): {web_before / 1024:.0f} MB before, "
              f"{web_first / 1024:.0f} MB after the first answer, {web_last / 1024:.0f} MB after "
              f"all {RUNS} (peak {web_peak / 1024:.0f} MB); after all over after one: "
              f"{web_last / web_first:.2f}x")
        print(f"  then in the page, once (WebKit's JSON and Base64 and its media stack, not the "
              f"shell's code): JSON {staged['parse']:.0f} ms, Base64 {staged['decode']:.0f} ms "
              f"({'native' if staged['native'] else 'atob'}), audio start {staged['play']}")
    finally:
        s.close()


if __name__ == "__main__":
    main()
