"""The window while recording: what the two animated dots (the header's pulsing
dot, the Record button's blinking dot) cost, in the real shell under Xvfb
(software GL) against the stand-in backend.

One shell records for the whole run. The two sides alternate, which one goes
first alternating too: the recording screen as it is ("dots on"), and the same
page with both dots' animations stopped by an injected style ("dots off").
Each side-run measures, over the same span, the CPU time per second of the
web process, the X server and the shell (/proc/<pid>/stat), and the input lag:
keys sent through XTest at a steady pace, against the wall-clock time at which
the page's key handler saw each one. Prints each side's medians, the ratio of
the medians with the smallest and largest ratio of a pair, and the goals.

    python3 bench/recording_window/recording_window_bench.py [--runs N] [--seconds S]
        [--binary build/velmar] [--screenshot path.png]
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession, wait_for, xdotool  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
DOTS = ".animate-pulse, .animate-blink"
STOP_DOTS = """
let s = document.getElementById('bench-style');
if (!s) {
  s = document.createElement('style');
  s.id = 'bench-style';
  document.head.append(s);
}
s.textContent = arguments[0] ? '%s { animation: none !important; }' : arguments[1];
window.__benchKeys = [];
if (!window.__benchKeyListener) {
  window.__benchKeyListener = true;
  addEventListener('keydown', () => window.__benchKeys.push(Date.now()), true);
}
return [...document.querySelectorAll('%s')]
  .filter((e) => e.getAnimations().some((a) => a.playState === 'running')).length;
""" % (DOTS, DOTS)

CLICK = """
const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]);
if (!b || b.disabled) return false;
b.click();
return true;
"""


class KeySender:
    """XTest key presses from this process: no program started per key, so the
    lag measured is the shell's and the page's, not a process start-up's."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.keycode = self.x11.XKeysymToKeycode(self.dpy, 0xffe1)  # Shift_L: changes nothing

    def press(self):
        self.xtst.XTestFakeKeyEvent(self.dpy, self.keycode, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, self.keycode, 0, 0)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(entry), name))
    return out


def find_processes(session):
    """The shell (started by WebKitWebDriver) and its web process."""
    def shell():
        kids = [p for p, _ in children(session.driver.pid)]
        return kids[0] if kids else None

    shell_pid = wait_for(shell, 20)
    web = wait_for(lambda: next((p for p, n in children(shell_pid) if n.startswith("WebKitWebProc")),
                                None), 20)
    return shell_pid, web


def median(values):
    return statistics.median(values) if values else float("nan")


def side_run(session, pids, keys, stop_dots, on_style, seconds, key_interval):
    count = session.execute(STOP_DOTS, stop_dots, on_style)
    time.sleep(1.0)  # the page settles into the new state before measuring
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start = time.monotonic()
    sent = []
    next_key = start + key_interval / 2
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now < next_key:
            time.sleep(next_key - now)
        sent.append(time.time() * 1000)
        keys.press()
        next_key += key_interval
    elapsed = time.monotonic() - start
    after = {name: cpu_seconds(pid) for name, pid in pids.items()}
    time.sleep(0.5)
    seen = session.execute("return window.__benchKeys;")
    lags = [s - k for k, s in zip(sent, seen)]
    cpu = {name: (after[name] - before[name]) / elapsed for name in pids}
    return {"cpu": cpu, "lag": median(lags), "lag_max": max(lags) if lags else float("nan"),
            "keys": f"{len(seen)}/{len(sent)}", "dots": count}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=4, help="runs per side")
    parser.add_argument("--seconds", type=float, default=12, help="length of a side-run")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velmar"))
    parser.add_argument("--on-style", default="",
                        help="CSS added on the dots-on side, to try another drawing of the dots")
    parser.add_argument("--screenshot", help="a screenshot of the recording screen, dots on")
    args = parser.parse_args()

    session = ShellSession(args.binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
    try:
        if not session.wait_until(
                "return !!document.querySelector('main[data-connection=\"connected\"]');", 40):
            raise SystemExit("the page did not connect to the backend")
        if not wait_for(lambda: session.execute(CLICK, "Record"), 15):
            raise SystemExit("no Record button")
        if not session.wait_until(
                "return document.querySelectorAll('%s').length === 2;" % DOTS, 20):
            raise SystemExit("the recording screen did not show both dots")
        shell_pid, web_pid = find_processes(session)
        pids = {"web process": web_pid, "X server": session.xvfb.proc.pid, "shell": shell_pid}
        found = xdotool(session.xvfb.display, "search", "--onlyvisible", "--pid", str(shell_pid), "")
        window = found.stdout.split()[-1]
        xdotool(session.xvfb.display, "windowfocus", window)
        keys = KeySender(session.xvfb.display)
        time.sleep(3)  # start-up work out of the way
        if args.screenshot:
            session.screenshot(args.screenshot)

        results = {True: [], False: []}
        for i in range(args.runs):
            order = [False, True] if i % 2 == 0 else [True, False]
            for stop in order:
                r = side_run(session, pids, keys, stop, args.on_style, args.seconds, 0.25)
                results[stop].append(r)
                print(f"run {i + 1} dots {'off' if stop else 'on '}: "
                      + ", ".join(f"{n} {v:.3f}" for n, v in r["cpu"].items())
                      + f" CPU-s/s; input lag {r['lag']:.0f} ms (max {r['lag_max']:.0f}),"
                      f" keys {r['keys']}, dots animating {r['dots']}", flush=True)
    finally:
        session.close()

    print(f"\nmedians over {args.runs} side-runs of {args.seconds:g} s each (software GL under Xvfb)")
    print(f"{'':16}{'dots on':>10}{'dots off':>10}{'on-off':>10}   ratio on/off (pair min-max)")
    rows = [(name, lambda r, n=name: r["cpu"][n], "CPU-s/s") for name in pids]
    rows.append(("input lag", lambda r: r["lag"], "ms"))
    for name, get, unit in rows:
        on = [get(r) for r in results[False]]
        off = [get(r) for r in results[True]]
        pairs = [a / b for a, b in zip(on, off) if b > 0]
        ratio = median(on) / median(off) if median(off) > 0 else float("nan")
        spread = f"{min(pairs):.2f}-{max(pairs):.2f}" if pairs else "-"
        print(f"{name + ' (' + unit + ')':16}{median(on):10.3f}{median(off):10.3f}"
              f"{median(on) - median(off):10.3f}   {ratio:.2f} ({spread})")
    on = results[False]
    goals = [("web process <= 0.15 CPU-s/s", median([r["cpu"]["web process"] for r in on]) <= 0.15),
             ("X server <= 0.1 CPU-s/s", median([r["cpu"]["X server"] for r in on]) <= 0.1),
             ("input lag <= 50 ms median", median([r["lag"] for r in on]) <= 50)]
    print("goals with dots on: " + "; ".join(f"{g}: {'met' if ok else 'NOT met'}" for g, ok in goals))


if __name__ == "__main__":
    main()
