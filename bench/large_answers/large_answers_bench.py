"""What large answers leave in the page's process.

answers (the default): the two sides alternate, which goes first alternating
too, each a fresh real shell under Xvfb with the stand-in backend and a
60-minute session: "extension", the shell as built (large answers handed to its
extension in the page's process), and "scheme", the same shell beside an
extension folder others can write (refused: answers over the answer scheme).
Each side-run has the page take COUNT playback answers (77 MB each), GAP
seconds apart, and use each as USE says ("dropped": its length read, then
dropped; "player": parsed and decoded as the player does), then idles IDLE
seconds. The page's process memory is its resident set plus the answer files
it holds open (shared memory, outside the resident set until mapped). Prints
each side's median after the answers and after the idle, and the ratio of the
medians after the idle with the min and max of one round's pair.

soak: one shell for MINUTES minutes as a user keeps it open: recording on, a
screen switch every 30 s, a playback answer and a settings save every minute;
the page's process and the shell sampled every 30 s. Prints the samples and
the page's growth per minute over the last half (a line fitted through them).

    VELMAR_BINARY=build/velmar python3 bench/large_answers/large_answers_bench.py
        [answers [--rounds R] [--count N] [--gap S] [--idle S] [--use dropped|player]]
        [soak [--minutes M]]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession, session_shell_pid, web_process_pid  # noqa: E402

USES = {
    "dropped": "answer.body.length",
    "player": """(() => {
      const p = JSON.parse(answer.body);
      const clean = p.b64.replace(/[^A-Za-z0-9+/=]/g, '');
      const bytes = Uint8Array.fromBase64(clean);
      URL.revokeObjectURL(URL.createObjectURL(new Blob([bytes], {type: p.mime})));
      return bytes.length;
    })()""",
}

PLAYBACK = """
const [id, done] = arguments;
window.__VELMAR__.invoke('backend_request', {method: 'GET', path: `/sessions/${id}/playback`})
  .then((answer) => done({used: %s}), (e) => done({error: String(e)}));
"""


def memory_mb(pid):
    """Resident set plus the answer files held open, in MB."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024
    held = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("/memfd:velmar-answer"):
                held += os.stat(f"/proc/{pid}/fd/{name}").st_size
        except OSError:
            pass
    return (rss + held) / 1e6


class Shell:
    def __init__(self, refused):
        self.beside = None
        binary = os.environ["VELMAR_BINARY"]
        if refused:
            self.beside = tempfile.mkdtemp(prefix="velmar-bench-answers-")
            copy = os.path.join(self.beside, "velmar")
            shutil.copy2(binary, copy)
            folder = os.path.join(self.beside, "web-extensions")
            shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(binary)), "web-extensions"),
                            folder)
            os.chmod(folder, 0o777)
            binary = copy
        self.s = ShellSession(binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
        try:
            if not self.s.wait_until(
                    "return !!document.querySelector('main[data-connection=\"connected\"]');", 60):
                raise RuntimeError("the page did not connect")
            self.s._call("POST", f"/session/{self.s.session_id}/timeouts", {"script": 600000})
            _, made = self.s.invoke("backend_request", {
                "method": "POST", "path": "/dev/sessions/long", "body": json.dumps({"minutes": 60})})
            self.sid = json.loads(made["body"])["id"]
            self.shell = session_shell_pid(self.s, binary)
            self.web = web_process_pid(self.shell)
        except Exception:
            self.close()
            raise

    def playback(self, use):
        result = self.s.execute_async(PLAYBACK % USES[use], self.sid)
        if "error" in result:
            raise RuntimeError(result["error"])

    def close(self):
        self.s.close()
        if self.beside:
            shutil.rmtree(self.beside, ignore_errors=True)


def answers_side(refused, args):
    shell = Shell(refused)
    try:
        start = memory_mb(shell.web)
        for i in range(args.count):
            if i and args.gap:
                time.sleep(args.gap)
            shell.playback(args.use)
        after = memory_mb(shell.web)
        time.sleep(args.idle)
        return {"start": start, "after": after, "idle": memory_mb(shell.web)}
    finally:
        shell.close()


def spread(values):
    return "median %.0f MB (min %.0f, max %.0f)" % (statistics.median(values), min(values), max(values))


def answers(args):
    sides = {"extension": [], "scheme": []}
    for round_ in range(args.rounds):
        order = ("extension", "scheme") if round_ % 2 == 0 else ("scheme", "extension")
        for side in order:
            sides[side].append(answers_side(side == "scheme", args))
    print("%d rounds; per side-run %d playback answers %.0f s apart, used: %s; then %.0f s idle"
          % (args.rounds, args.count, args.gap, args.use, args.idle))
    for side, runs in sides.items():
        print("  %-9s page's process: at start %s; after the answers %s; after the idle %s"
              % (side, spread([r["start"] for r in runs]), spread([r["after"] for r in runs]),
                 spread([r["idle"] for r in runs])))
    ext = [r["idle"] for r in sides["extension"]]
    ref = [r["idle"] for r in sides["scheme"]]
    pairs = [e / r for e, r in zip(ext, ref)]
    ratio = statistics.median(ext) / statistics.median(ref)
    print("  ratio extension/scheme after the idle: %.2fx (per round min %.2f, max %.2f); goal 1.2x: %s"
          % (ratio, min(pairs), max(pairs), "met" if ratio <= 1.2 else "NOT met"))


def soak(args):
    shell = Shell(False)
    s = shell.s
    try:
        s.execute("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === "
                  "'Record')?.click(); return true;")
        screens = s.execute("return [...document.querySelectorAll('nav[aria-label=\"Main\"] > button')]"
                            ".map(b => b.textContent.trim());")
        samples = []
        began = time.monotonic()
        step = 0
        while time.monotonic() - began < args.minutes * 60:
            target = began + step * 30
            time.sleep(max(0.0, target - time.monotonic()))
            s.execute("const [name] = arguments; [...document.querySelectorAll("
                      "'nav[aria-label=\"Main\"] > button')].find(b => b.textContent.trim() === name)"
                      "?.click(); return true;", screens[step % len(screens)])
            if step % 2 == 0:
                shell.playback("player")
                status, read = s.invoke("backend_request", {"method": "GET", "path": "/config/diagnostics"})
                if status == "ok":
                    s.invoke("backend_request", {"method": "PUT", "path": "/config/diagnostics",
                                                 "body": read["body"]})
            minute = (time.monotonic() - began) / 60
            samples.append((minute, memory_mb(shell.web), memory_mb(shell.shell)))
            print("  %5.1f min: page's process %.0f MB, shell %.0f MB" % samples[-1], flush=True)
            step += 1
        last = [x for x in samples if x[0] >= args.minutes / 2]
        first = [x for x in samples if x[0] < args.minutes / 2]
        mean_t = statistics.fmean(t for t, _, _ in last)
        mean_m = statistics.fmean(m for _, m, _ in last)
        slope = (sum((t - mean_t) * (m - mean_m) for t, m, _ in last)
                 / sum((t - mean_t) ** 2 for t, _, _ in last))
        # Each answer lifts the page's process for a while (the player's parse
        # and decode) until the engine collects: a line through samples that
        # swing by a gigabyte says more about where the last one fell than
        # about growth. What stays shows in the floor of each half.
        floors = (min(m for _, m, _ in first), min(m for _, m, _ in last))
        print("soak of %.0f minutes: page's process %.0f -> %.0f MB, shell %.0f -> %.0f MB"
              % (args.minutes, samples[0][1], samples[-1][1], samples[0][2], samples[-1][2]))
        print("  page's process, lowest sample of the first and the last %.0f minutes: %.0f, %.0f MB"
              " (%.1f MB a minute); highest: %.0f, %.0f MB"
              % (args.minutes / 2, floors[0], floors[1],
                 (floors[1] - floors[0]) / (args.minutes / 2),
                 max(m for _, m, _ in first), max(m for _, m, _ in last)))
        print("  a line through the last %.0f minutes' samples: %.1f MB a minute" % (args.minutes / 2, slope))
        growth = (floors[1] - floors[0]) / (args.minutes / 2)
        print("  goal at most 1 MB a minute (by the floor): %s" % ("met" if growth <= 1 else "NOT met"))
    finally:
        shell.close()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", nargs="?", default="answers", choices=("answers", "soak"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--gap", type=float, default=0)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--use", default="dropped", choices=tuple(USES))
    parser.add_argument("--minutes", type=float, default=20)
    args = parser.parse_args(argv[1:])
    (answers if args.mode == "answers" else soak)(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
