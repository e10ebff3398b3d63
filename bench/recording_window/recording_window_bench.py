"""The window while recording: what the two animated dots (the header's pulsing
dot, the Record button's blinking dot) cost, in the real shell under Xvfb
(no GL compositing) against the stand-in backend.

One shell records for the whole run. The two sides alternate, which one goes
first alternating too: the recording screen as it is ("dots on"), and the same
page with both dots' animations stopped by an injected style ("dots off").
Each side-run has two spans:
- a quiet span: the CPU time per second of the shell, its web process and the
  X server (/proc/<pid>/stat), and their sum, with nothing else going on;
- a typing span: XTest keys into a small text field that the bench adds to the
  page, each key timed from its sending to the first changed pixel of that
  field on the screen (polling the X server's image of that spot), so the lag
  covers the whole way: X, the shell, the web process, painting, the screen.
Prints each side's medians, the ratio of the medians with the smallest and
largest ratio of a pair, and the goals.

    python3 bench/recording_window/recording_window_bench.py [--runs N] [--seconds S]
        [--keys K] [--binary build/velmar] [--on-style CSS] [--screenshot path.png]
"""
import argparse
import ctypes
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession, wait_for, xdotool  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
DOTS = ".animate-dot-pulse, .animate-blink"

# Sets the side: `arguments[0]` true stops the dots; `arguments[1]` is CSS for
# the dots-on side. Answers how many dots still animate.
SET_SIDE = """
let s = document.getElementById('bench-style');
if (!s) {
  s = document.createElement('style');
  s.id = 'bench-style';
  document.head.append(s);
}
s.textContent = arguments[0] ? '%s { animation: none !important; }' : arguments[1];
return [...document.querySelectorAll('%s')]
  .filter((e) => e.getAnimations().some((a) => a.playState === 'running')).length;
""" % (DOTS, DOTS)

# A small text field in a corner that the keys go to (no caret, whose blinking
# would change its pixels by itself). Answers its box in the page.
ADD_PROBE = """
let p = document.getElementById('bench-probe');
if (!p) {
  p = document.createElement('input');
  p.id = 'bench-probe';
  p.setAttribute('style', 'position:fixed;right:8px;bottom:8px;width:64px;height:28px;' +
    'z-index:99999;font:20px monospace;color:#fff;background:#000;border:0;outline:0;' +
    'padding:0 4px;caret-color:transparent');
  document.body.append(p);
}
p.value = '';
p.focus();
const r = p.getBoundingClientRect();
return [r.left, r.top, r.width, r.height, window.devicePixelRatio,
        document.activeElement === p];
"""

CLICK = """
const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]);
if (!b || b.disabled) return false;
b.click();
return true;
"""


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int)]


class Screen:
    """XTest keys and screen grabs from this process over one connection: no
    program started per key or per look, so the lag measured is the shell's
    and the page's."""

    ZPIXMAP = 2
    ALL_PLANES = 0xFFFFFFFF

    def __init__(self, display):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = x11.XDefaultRootWindow(self.dpy)

    def keycode(self, keysym):
        return self.x11.XKeysymToKeycode(self.dpy, keysym)

    def press(self, keycode):
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 0, 0)
        self.x11.XFlush(self.dpy)

    def grab(self, box):
        x, y, w, h = box
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, self.ALL_PLANES, self.ZPIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        self.x11.XDestroyImage(image)
        return data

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


def probe_box(session, display, window):
    """The probe field's box on the screen, a pixel inside its edges."""
    left, top, width, height, scale, focused = session.execute(ADD_PROBE)
    if not focused:
        raise SystemExit("the probe field did not take the focus")
    geometry = xdotool(display, "getwindowgeometry", "--shell", window).stdout
    pos = dict(line.split("=", 1) for line in geometry.split())
    x = int(pos["X"]) + round(left * scale) + 1
    y = int(pos["Y"]) + round(top * scale) + 1
    return x, y, round(width * scale) - 2, round(height * scale) - 2


def type_and_time(screen, box, keys, count, rng):
    """Sends `count` keys, each after a random pause (no fixed phase against the
    dots' frames); answers each key's time to the first changed pixel, in ms."""
    lags, missed = [], 0
    for i in range(count):
        time.sleep(0.12 + rng.random() * 0.12)
        before = screen.grab(box)
        key = keys[i % 2]  # a character, then erasing it: the field changes every time
        sent = time.perf_counter()
        screen.press(key)
        while True:
            now = time.perf_counter()
            if screen.grab(box) != before:
                lags.append((now - sent) * 1000)
                break
            if now - sent > 1.0:
                missed += 1
                break
            time.sleep(0.0005)
    return lags, missed


def side_run(session, pids, screen, box, keys, stop_dots, on_style, seconds, key_count, rng):
    count = session.execute(SET_SIDE, stop_dots, on_style)
    time.sleep(1.0)  # the page settles into the new state before measuring
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = {name: cpu_seconds(pid) for name, pid in pids.items()}
    cpu = {name: (after[name] - before[name]) / elapsed for name in pids}
    cpu["sum"] = sum(cpu.values())
    lags, missed = type_and_time(screen, box, keys, key_count, rng)
    return {"cpu": cpu, "lag": median(lags), "lag_max": max(lags) if lags else float("nan"),
            "lags": lags, "missed": missed, "dots": count}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7, help="runs per side")
    parser.add_argument("--seconds", type=float, default=8, help="length of a quiet span")
    parser.add_argument("--keys", type=int, default=30, help="keys timed per side-run")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velmar"))
    parser.add_argument("--on-style", default="",
                        help="CSS added on the dots-on side, to try another drawing of the dots")
    parser.add_argument("--screenshot", help="a screenshot of the recording screen, dots on")
    args = parser.parse_args()

    rng = random.Random(1)
    session = ShellSession(args.binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
    screen = None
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
        pids = {"shell": shell_pid, "web process": web_pid, "X server": session.xvfb.proc.pid}
        display = session.xvfb.display
        found = xdotool(display, "search", "--onlyvisible", "--pid", str(shell_pid), "")
        window = found.stdout.split()[-1]
        xdotool(display, "windowfocus", window)
        time.sleep(3)  # start-up work out of the way
        if args.screenshot:
            session.execute(SET_SIDE, False, args.on_style)
            session.screenshot(args.screenshot)
        screen = Screen(display)
        keys = (screen.keycode(0x78), screen.keycode(0xFF08))  # "x", BackSpace
        box = probe_box(session, display, window)
        # One side-run unrecorded: the first span still carries start-up work.
        side_run(session, pids, screen, box, keys, False, args.on_style, args.seconds / 2, 5, rng)

        results = {True: [], False: []}
        for i in range(args.runs):
            order = [False, True] if i % 2 == 0 else [True, False]
            for stop in order:
                r = side_run(session, pids, screen, box, keys, stop, args.on_style, args.seconds,
                             args.keys, rng)
                results[stop].append(r)
                print(f"run {i + 1} dots {'off' if stop else 'on '}: "
                      + ", ".join(f"{n} {v:.3f}" for n, v in r["cpu"].items())
                      + f" CPU-s/s; input lag {r['lag']:.1f} ms (max {r['lag_max']:.0f}),"
                      f" keys unseen {r['missed']}, dots animating {r['dots']}", flush=True)
    finally:
        if screen:
            screen.close()
        session.close()

    print(f"\nmedians over {args.runs} side-runs per side (quiet spans of {args.seconds:g} s, "
          f"{args.keys} keys each; no GL compositing, under Xvfb)")
    print(f"{'':26}{'dots on':>10}{'dots off':>10}{'on-off':>10}   ratio on/off (pair min-max)")
    rows = [(name, lambda r, n=name: r["cpu"][n], "CPU-s/s")
            for name in ["shell", "web process", "X server", "sum"]]
    rows.append(("input lag", lambda r: r["lag"], "ms"))
    medians = {}
    for name, get, unit in rows:
        on = [get(r) for r in results[False]]
        off = [get(r) for r in results[True]]
        pairs = [a / b for a, b in zip(on, off) if b > 0]
        ratio = median(on) / median(off) if median(off) > 0 else float("nan")
        medians[name] = (median(on), median(off), ratio)
        spread = f"{min(pairs):.2f}-{max(pairs):.2f}" if pairs else "-"
        print(f"{name + ' (' + unit + ')':26}{median(on):10.3f}{median(off):10.3f}"
              f"{median(on) - median(off):10.3f}   {ratio:.2f} ({spread})")
    pooled = {stop: sorted(x for r in results[stop] for x in r["lags"]) for stop in results}
    print(f"all keys of a side together: median {median(pooled[False]):.1f} ms against "
          f"{median(pooled[True]):.1f} ms ({median(pooled[False]) / median(pooled[True]):.2f}x), "
          f"largest {pooled[False][-1]:.0f} against {pooled[True][-1]:.0f} ms")
    on, off, _ = medians["sum"]
    lag_ratio = medians["input lag"][2]
    goals = [("dots add <= 0.03 CPU-s/s (shell + web process + X server)", on - off <= 0.03),
             ("input lag within 1.1x", lag_ratio <= 1.1)]
    print("goals: " + "; ".join(f"{g}: {'met' if ok else 'NOT met'}" for g, ok in goals))


if __name__ == "__main__":
    main()
