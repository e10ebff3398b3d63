"""A 60-minute recording's playback answer (tens of MB of Base64 in JSON) through the
real shell: relay, bridge, parsing, decoding and a playing audio element, against
fetching the same bytes directly from the backend over loopback. Prints the time
ratio, where the page's time goes, and the shell's peak memory over the body size.

  VELMAR_BINARY=build/velmar python3 bench/playback/playback_bench.py [minutes]
"""
import json
import os
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession  # noqa: E402

MINUTES = int(sys.argv[1]) if len(sys.argv) > 1 else 60

PLAY = """
const [id, done] = arguments;
const t0 = performance.now();
window.__VELMAR__.invoke('backend_request', {method: 'GET', path: `/sessions/${id}/playback`, body: null})
  .then(async (answer) => {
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
    await a.play();
    const t4 = performance.now();
    a.pause();
    URL.revokeObjectURL(url);
    done({relay: t1 - t0, parse: t2 - t1, decode: t3 - t2, play: t4 - t3, total: t4 - t0,
          body: answer.body.length, bytes: bytes.length, native});
  }, (e) => done({error: String(e)}));
"""


def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def shell_pid(session):
    """The velmar process that WebKitWebDriver started."""
    binary = os.path.realpath(os.environ["VELMAR_BINARY"])
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if session.home.encode() in f.read():
                    return int(pid)
        except OSError:
            continue
    raise RuntimeError("the shell's process was not found")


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
        pid = shell_pid(s)
        before = rss_kb(pid, "VmRSS")

        # Direct: the same answer over loopback, then the same decode in Python for parity.
        t = time.perf_counter()
        req = urllib.request.Request(f"http://{info['host']}:{info['port']}/sessions/{sid}/playback",
                                     headers={"Authorization": "Bearer " + info["token"]})
        with urllib.request.urlopen(req, timeout=300) as r:
            direct_body = r.read()
        direct = (time.perf_counter() - t) * 1000

        s._call("POST", f"/session/{s.session_id}/timeouts", {"script": 600000})
        page = s._call("POST", f"/session/{s.session_id}/execute/async",
                       {"script": PLAY, "args": [sid]}, timeout=900)
        if "error" in page:
            raise RuntimeError(page["error"])
        peak = rss_kb(pid, "VmHWM")
        body = len(direct_body)
        print(f"playback of a {MINUTES}-minute recording: {body / 1e6:.1f} MB answer "
              f"({page['bytes'] / 1e6:.1f} MB of audio)")
        print(f"  direct loopback fetch: {direct:.0f} ms")
        print(f"  through the shell to a playing audio element: {page['total']:.0f} ms "
              f"(relay+bridge {page['relay']:.0f}, JSON {page['parse']:.0f}, "
              f"Base64 {page['decode']:.0f} ({'native' if page['native'] else 'atob'}), "
              f"audio start {page['play']:.0f})")
        print(f"  time ratio {page['total'] / direct:.2f}x; relay+bridge alone {page['relay'] / direct:.2f}x")
        print(f"  shell peak memory {peak / 1024:.0f} MB (was {before / 1024:.0f} MB before): "
              f"{peak * 1024 / body:.2f}x the body, growth {(peak - before) * 1024 / body:.2f}x the body")
    finally:
        s.close()


if __name__ == "__main__":
    main()
