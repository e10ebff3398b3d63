"""The window while recording a long meeting: what a status poll costs as the
live transcript grows, and what the two animated dots (the header's pulsing
dot, the Record button's blinking dot) add, in the real shell under Xvfb (no
GL compositing) against the stand-in backend.

For each transcript length (default 1,000 and 50,000 lines) a recording is
started afresh and given that many lines (the stand-in's `fill_lines`), then
keeps getting a new line every step (`stream`) while the page polls its
status. Two sides alternate at each length, which one goes first alternating
too: the recording screen as it is ("dots on"), and the same page with both
dots' animations stopped by an injected style ("dots off"). A side-run has
two spans:
- a quiet span: the CPU time per second of the shell, its web process and the
  X server (/proc/<pid>/stat) and their sum, and the status reads the stand-in
  answered meanwhile, so the CPU time per poll (dots off);
- a typing span: XTest keys into a small text field that the bench adds to the
  page, each key timed from its sending to the first changed pixel of that
  field on the screen, so the lag covers the whole way.
The lengths are measured in batches (one side-run pair per length each) until
every goal is decided or --max-batches: a goal is decided when the 90 %
bootstrap interval of its figure lies on one side of its limit, else it reads
"undecided" (more batches would tell). Goals: a poll at the longest length
costs at most 1.2x a poll at the shortest; at each length the dots add at
most 0.03 CPU-s/s (sum of the three processes) and at most 1.1x input lag.

    python3 bench/recording_window/recording_window_bench.py [--lines 1000,50000]
        [--min-batches 4] [--max-batches 8] [--seconds S] [--keys K]
        [--binary build/velmar] [--on-style CSS] [--screenshot path.png]
"""
import argparse
import ctypes
import os
import random
import statistics
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession, wait_for, xdotool  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from standin import backend_call  # noqa: E402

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


def save_png(screen, box, path):
    """The screen's pixels in `box` as a PNG, read from the X server (no WebDriver)."""
    x, y, w, h = box
    data = screen.grab(box)
    stride = len(data) // h
    rows = b"".join(b"\x00" + bytes(v for px in range(w) for v in (
        data[r * stride + px * 4 + 2], data[r * stride + px * 4 + 1], data[r * stride + px * 4]))
        for r in range(h))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def prepare(session, info, count):
    """A fresh recording whose transcript holds `count` lines and keeps growing."""
    if session.execute(CLICK, "Stop"):
        if not session.wait_until(
                "return [...document.querySelectorAll('button')].some((b) => "
                "b.textContent.trim() === 'Record' && !b.disabled);", 60):
            raise SystemExit("the recording did not stop")
    if not wait_for(lambda: session.execute(CLICK, "Record"), 15):
        raise SystemExit("no Record button")
    if not session.wait_until("return document.querySelectorAll('%s').length === 2;" % DOTS, 20):
        raise SystemExit("the recording screen did not show both dots")
    answer = backend_call(info, "POST", "/dev/recording", {"fill_lines": count, "stream": True})
    target = 1000 + count  # the stand-in numbers filled lines from 1001
    if not session.wait_until(
            "const n = document.querySelector('[data-testid=live-transcript] .live-line:last-child');"
            " return !!n && Number(n.dataset.seq) >= %d;" % target, 180):
        raise SystemExit(f"the page did not show the {count} lines")
    # The stop of the last recording (its session saved, the board refreshed) and
    # the catch-up on the new lines settle first: a span right after carries them.
    time.sleep(10)
    return answer["line_count"]


def side_run(session, info, pids, screen, box, keys, stop_dots, on_style, seconds, key_count, rng):
    count = session.execute(SET_SIDE, stop_dots, on_style)
    time.sleep(1.0)  # the page settles into the new state before measuring
    reads0 = backend_call(info, "POST", "/dev/recording", {})["reads"]
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = {name: cpu_seconds(pid) for name, pid in pids.items()}
    reads = backend_call(info, "POST", "/dev/recording", {})["reads"] - reads0
    cpu = {name: (after[name] - before[name]) / elapsed for name in pids}
    cpu["sum"] = sum(cpu.values())
    lags, missed = type_and_time(screen, box, keys, key_count, rng)
    return {"cpu": cpu, "poll_ms": cpu["sum"] * elapsed * 1000 / max(1, reads), "reads": reads,
            "lag": median(lags), "lag_max": max(lags) if lags else float("nan"),
            "lags": lags, "missed": missed, "dots": count}


def bootstrap(a, b, figure, rounds=2000, seed=7):
    """The 5th and 95th percentiles of `figure(a*, b*)` over resamples of both sides."""
    rng = random.Random(seed)
    values = sorted(figure([rng.choice(a) for _ in a], [rng.choice(b) for _ in b])
                    for _ in range(rounds))
    return values[int(rounds * 0.05)], values[int(rounds * 0.95) - 1]


def ratio_of_medians(a, b):
    return median(a) / median(b) if median(b) > 0 else float("inf")


def difference_of_medians(a, b):
    return median(a) - median(b)


def verdict(low, high, limit):
    if high <= limit:
        return "met"
    if low > limit:
        return "NOT met"
    return "undecided"


def goals(results, lengths):
    """Each goal: (text, figure, interval, limit, verdict)."""
    out = []
    shortest, longest = lengths[0], lengths[-1]
    polls = {n: [r["poll_ms"] for r in results[n][True]] for n in lengths}
    if longest != shortest:
        fig = ratio_of_medians(polls[longest], polls[shortest])
        low, high = bootstrap(polls[longest], polls[shortest], ratio_of_medians)
        out.append((f"a poll at {longest} lines within 1.2x of one at {shortest} (dots off, "
                    "CPU of shell + web process + X server per status read)",
                    f"{fig:.2f}x", (low, high), 1.2))
    for n in lengths:
        on = [r["cpu"]["sum"] for r in results[n][False]]
        off = [r["cpu"]["sum"] for r in results[n][True]]
        fig = difference_of_medians(on, off)
        low, high = bootstrap(on, off, difference_of_medians)
        out.append((f"{n} lines: dots add <= 0.03 CPU-s/s (shell + web process + X server)",
                    f"{fig:+.3f}", (low, high), 0.03))
    for n in lengths:
        on = [x for r in results[n][False] for x in r["lags"]]
        off = [x for r in results[n][True] for x in r["lags"]]
        fig = ratio_of_medians(on, off)
        low, high = bootstrap(on, off, ratio_of_medians)
        out.append((f"{n} lines: input lag with the dots within 1.1x (all keys of a side)",
                    f"{fig:.2f}x", (low, high), 1.1))
    return [(text, fig, iv, limit, verdict(iv[0], iv[1], limit)) for text, fig, iv, limit in out]


def report(results, lengths, batches, args):
    print(f"\nmedians over {batches} batches (quiet spans of {args.seconds:g} s, {args.keys} keys "
          f"per side-run; no GL compositing, under Xvfb)")
    for n in lengths:
        print(f"{n} lines:")
        print(f"  {'':24}{'dots on':>10}{'dots off':>10}{'on-off':>10}   ratio on/off (pair min-max)")
        rows = [(name, lambda r, k=name: r["cpu"][k], "CPU-s/s")
                for name in ["shell", "web process", "X server", "sum"]]
        rows += [("CPU per poll", lambda r: r["poll_ms"], "ms"),
                 ("input lag", lambda r: r["lag"], "ms")]
        for name, get, unit in rows:
            on = [get(r) for r in results[n][False]]
            off = [get(r) for r in results[n][True]]
            pairs = [a / b for a, b in zip(on, off) if b > 0]
            ratio = median(on) / median(off) if median(off) > 0 else float("nan")
            spread = f"{min(pairs):.2f}-{max(pairs):.2f}" if pairs else "-"
            print(f"  {name + ' (' + unit + ')':24}{median(on):10.3f}{median(off):10.3f}"
                  f"{median(on) - median(off):10.3f}   {ratio:.2f} ({spread})")
    if len(lengths) > 1:
        a, b = lengths[-1], lengths[0]
        pa = [r["poll_ms"] for r in results[a][True]]
        pb = [r["poll_ms"] for r in results[b][True]]
        pairs = [x / y for x, y in zip(pa, pb) if y > 0]
        print(f"CPU per poll (dots off), {a} against {b} lines: {median(pa):.2f} / {median(pb):.2f}"
              f" ms, ratio of medians {median(pa) / median(pb):.2f}x (per batch min "
              f"{min(pairs):.2f}x, max {max(pairs):.2f}x)")
    print("goals (90 % bootstrap interval against the limit):")
    decided = True
    for text, fig, (low, high), limit, v in goals(results, lengths):
        decided &= v != "undecided"
        print(f"  {text}: {fig} [{low:.3f}, {high:.3f}]: {v}")
    return decided


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", default="1000,50000",
                        help="transcript lengths, comma-separated (shortest first)")
    parser.add_argument("--min-batches", type=int, default=4)
    parser.add_argument("--max-batches", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=8, help="length of a quiet span")
    parser.add_argument("--keys", type=int, default=30, help="keys timed per side-run")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velmar"))
    parser.add_argument("--on-style", default="",
                        help="CSS added on the dots-on side, to try another drawing of the dots")
    parser.add_argument("--screenshot",
                        help="a PNG of the window at the longest transcript, dots on")
    args = parser.parse_args()
    lengths = sorted(int(x) for x in args.lines.split(","))

    rng = random.Random(1)
    session = ShellSession(args.binary, {"VELMAR_PROJECT_ROOT": os.path.join(ROOT, "devbackend")})
    screen = None
    results = {n: {True: [], False: []} for n in lengths}
    batches = 0
    try:
        session._call("POST", f"/session/{session.session_id}/timeouts", {"script": 600000})
        if not session.wait_until(
                "return !!document.querySelector('main[data-connection=\"connected\"]');", 40):
            raise SystemExit("the page did not connect to the backend")
        info = session.invoke("get_backend_info")[1]
        prepare(session, info, lengths[0])
        shell_pid, web_pid = find_processes(session)
        pids = {"shell": shell_pid, "web process": web_pid, "X server": session.xvfb.proc.pid}
        display = session.xvfb.display
        found = xdotool(display, "search", "--onlyvisible", "--pid", str(shell_pid), "")
        window = found.stdout.split()[-1]
        xdotool(display, "windowfocus", window)
        time.sleep(3)  # start-up work out of the way
        screen = Screen(display)
        keys = (screen.keycode(0x78), screen.keycode(0xFF08))  # "x", BackSpace
        box = probe_box(session, display, window)
        # One side-run unrecorded: the first span still carries start-up work.
        side_run(session, info, pids, screen, box, keys, False, args.on_style, args.seconds / 2, 5,
                 rng)

        while batches < args.max_batches:
            order = lengths if batches % 2 == 0 else lengths[::-1]
            for n in order:
                have = prepare(session, info, n)
                box = probe_box(session, display, window)
                if args.screenshot and n == lengths[-1] and batches == 0:
                    session.execute(SET_SIDE, False, args.on_style)
                    time.sleep(1)
                    # The whole screen: the window fills it.
                    sw, sh = map(int, xdotool(display, "getdisplaygeometry").stdout.split())
                    save_png(screen, (0, 0, sw, sh), args.screenshot)
                sides = [False, True] if (batches + lengths.index(n)) % 2 == 0 else [True, False]
                for stop in sides:
                    r = side_run(session, info, pids, screen, box, keys, stop, args.on_style,
                                 args.seconds, args.keys, rng)
                    results[n][stop].append(r)
                    print(f"batch {batches + 1}, {have} lines, dots {'off' if stop else 'on '}: "
                          + ", ".join(f"{k} {v:.3f}" for k, v in r["cpu"].items())
                          + f" CPU-s/s; {r['reads']} polls, {r['poll_ms']:.2f} CPU-ms/poll;"
                          f" input lag {r['lag']:.1f} ms (max {r['lag_max']:.0f}),"
                          f" keys unseen {r['missed']}, dots animating {r['dots']}", flush=True)
            batches += 1
            if batches >= args.min_batches and report(results, lengths, batches, args):
                break
    finally:
        if screen:
            screen.close()
        session.close()


if __name__ == "__main__":
    main()
