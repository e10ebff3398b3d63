"""Recording: a simulation that plays a fixed script of transcript lines, retractions,
levels and a question alert over time; status with the event cursor, start and stop
(the stop saves a session), mute, quick notes, the call-audio device, devices, the
permission checks and the standing consent.

Knobs for tests: VELMAR_DEVBACKEND_RECORDING_STEP_MS (time between two steps of the
script, default 600) and POST /dev/recording, which sets status keys directly
(`state`, `error`, `mic_error`, `system_audio_error`, `llm`, `warning`), makes the
microphone check refuse (`mic_granted`) or the start fail (`start_error`); `fill_lines`
adds that many final lines at once and `stream` keeps adding one per step after the script
(a long recording; until the next start); its answer also carries `reads` (status reads so far) and `line_count`.
"""
import copy
import datetime
import os
import time

from ..common import ApiError, boolean, int_param, require_object

# (kind, seq, speaker, text, final). "line" adds or replaces, "retract" removes.
SCRIPT = [
    ("line", 1, "You", "Okay, let's get started with the budget review.", True),
    ("line", 2, "Others", "Sounds good, I have the numbers", False),
    ("line", 2, "Others", "Sounds good, I have the latest numbers here.", True),
    ("line", 3, "Others", "Um, sorry, wrong", False),
    ("retract", 3, None, None, None),
    ("line", 4, "Others", "Can you send the revised budget to Priya by Friday?", True),
    ("line", 5, "You", "Yes, I'll send it today.", True),
    ("line", 6, "Speaker 2", "One more thing: the login page times out on the VPN.", True),
    ("line", 7, "You", "I'll open a ticket for that after the call.", True),
]
QUESTION = "Can you send the revised budget to Priya by Friday?"


def _step_seconds():
    try:
        return max(0.05, float(os.environ.get("VELMAR_DEVBACKEND_RECORDING_STEP_MS", "600")) / 1000)
    except ValueError:
        return 0.6


def _idle_status():
    return {
        "state": "idle", "seconds": 0, "session_id": None, "mic_muted": False, "levels": {},
        "suppressed_lines": 0, "alerts": [], "llm": {"reachable": True, "error": None},
        "system_device": None, "warning": None, "error": None, "mic_error": None,
        "system_audio_error": None,
    }


class Recorder:
    def __init__(self, s):
        self.s = s
        self.status = _idle_status()
        self.ev = 0
        self.events = []  # (ev, event)
        self.lines = {}   # seq -> line
        self.started = None
        self.step = 0
        self.mic_granted = True
        self.start_error = None
        self.stream = False  # after the script: one new line per step
        self.streamed = 0
        self.reads = 0

    def _line(self, seq, speaker, text, final):
        offset = seq * 4
        return {"seq": seq, "ts": offset, "at": "%02d:%02d" % (offset // 60, offset % 60),
                "speaker": speaker, "text": text, "final": final}

    def advance(self):
        """Plays the script up to now, one step per read at most: a slow reader
        still sees every step (a provisional line before its retraction)."""
        if self.status["state"] != "recording" or self.started is None:
            return
        elapsed = time.monotonic() - self.started
        self.status["seconds"] = int(elapsed)
        steps = int(elapsed / _step_seconds())
        if self.stream and self.step >= len(SCRIPT):
            # A long meeting goes on: a new final line for each step since the last read.
            while self.step < steps:
                self.step += 1
                self._add_line("Others", "A line spoken %d steps into the call." % self.step)
        due = min(len(SCRIPT), steps, self.step + 1)
        while self.step < due:
            kind, seq, speaker, text, final = SCRIPT[self.step]
            self.step += 1
            self.ev += 1
            if kind == "retract":
                self.lines.pop(seq, None)
                self.events.append((self.ev, {"type": "retract", "seq": seq}))
                continue
            line = self._line(seq, speaker, text, final)
            if self.status["mic_muted"] and speaker == "You":
                continue
            self.lines[seq] = line
            self.events.append((self.ev, {"type": "line", "line": line}))
            if text == QUESTION:
                self.status["alerts"] = [{"kind": "question", "text": QUESTION}]
        wave = (int(elapsed * 10) % 10) / 10
        self.status["levels"] = {"input": 0.0 if self.status["mic_muted"] else round(0.05 + wave * 0.5, 2)}
        if self.status["system_device"] is not None:
            self.status["levels"]["system"] = round(0.3 + wave * 0.2, 2)

    def _add_line(self, speaker, text):
        seq = max([1000] + list(self.lines)) + 1
        line = self._line(seq, speaker, text, True)
        self.lines[seq] = line
        self.ev += 1
        self.events.append((self.ev, {"type": "line", "line": line}))

    def fill(self, count):
        """`count` final lines at once, as a long recording has them."""
        for i in range(count):
            self._add_line("You" if i % 2 else "Others",
                           "Earlier in the meeting, line %d of a long transcript." % (i + 1))

    def answer(self, since):
        self.advance()
        out = copy.deepcopy(self.status)
        out["ev"] = self.ev
        if since <= 0:
            out["lines"] = [copy.deepcopy(self.lines[k]) for k in sorted(self.lines)]
        else:
            out["events"] = [copy.deepcopy(e) for n, e in self.events if n > since]
        return out

    def lines_at(self, ev):
        """The lines as a full read answered at event `ev` had them, without
        moving the script on (tests compare a screen at rest with it)."""
        lines = {}
        for n, e in self.events:
            if n > ev:
                break
            if e["type"] == "retract":
                lines.pop(e["seq"], None)
            else:
                lines[e["line"]["seq"]] = e["line"]
        return {"ev": min(ev, self.ev), "state": self.status["state"],
                "mic_muted": self.status["mic_muted"],
                "lines": [copy.deepcopy(lines[k]) for k in sorted(lines)]}

    def start(self, device, system_device):
        if self.status["state"] in ("starting", "recording"):
            raise ApiError(409, "already recording")
        if self.start_error:
            raise ApiError(500, self.start_error)
        now = datetime.datetime.now()
        sid = now.strftime("%Y%m%d-%H%M%S")
        if sid in self.s.sessions:
            sid += "-%d" % (len(self.s.sessions) + 1)
        self.status = _idle_status()
        self.status.update({"state": "recording", "session_id": sid,
                            "system_device": system_device, "device": device})
        self.started = time.monotonic()
        self.step = 0
        self.lines = {}
        self.events = []
        self.stream = False
        return self.answer(0)

    def stop(self):
        if self.status["state"] not in ("starting", "recording"):
            raise ApiError(409, "not recording")
        self.advance()
        sid = self.status["session_id"]
        lines = [self.lines[k] for k in sorted(self.lines)]
        path = None
        if lines:
            self.s.add_session(sid, lines, started_at=datetime.datetime.now().astimezone().isoformat(),
                               seconds=max(1, self.status["seconds"]))
            path = "sessions/%s/transcript.txt" % sid
        self.status = _idle_status()
        self.started = None
        return {"transcript_path": path,
                "extraction": "2 tasks extracted" if lines else None}


def seed(s):
    s.recorder = Recorder(s)
    s.quick_notes = 0
    s.devices = [
        {"id": 0, "name": "Built-in Microphone", "default": True, "virtual": False},
        {"id": 1, "name": "USB Headset", "default": False, "virtual": False},
        {"id": "system", "name": "System audio", "default": False, "virtual": True},
    ]
    s.config["consent"] = {"others_dont_ask": False}


def routes(r, s):
    rec = s.recorder

    def recording_status(c):
        if "at_ev" in c["query"]:
            return rec.lines_at(int_param(c["query"], "at_ev", 0, 0, 2 ** 31))
        since = int_param(c["query"], "since_ev", 0, 0, 2 ** 31)
        rec.reads += 1
        return rec.answer(since)

    def start(c):
        b = require_object(c["body"])
        device = b.get("device")
        if device is not None and (not isinstance(device, int) or isinstance(device, bool)):
            raise ApiError(422, "device must be a number or null")
        system = b.get("system_device")
        if system is not None and system != "system" and (
                not isinstance(system, int) or isinstance(system, bool)):
            raise ApiError(422, "system_device must be \"system\", a number or null")
        return rec.start(device, system)

    def mic_muted(c):
        b = require_object(c["body"])
        muted = boolean(b, "muted")
        if rec.status["state"] not in ("starting", "recording"):
            raise ApiError(409, "not recording")
        rec.status["mic_muted"] = muted
        return rec.answer(rec.ev)

    def quick_note(c):
        b = require_object(c["body"])
        kind = b.get("kind")
        if kind not in ("summary", "question"):
            raise ApiError(422, "kind must be summary or question")
        if rec.status["state"] != "recording":
            raise ApiError(409, "not recording")
        rec.advance()
        if kind == "question":
            if any(l["text"] == QUESTION for l in rec.lines.values()):
                return {"note": {"text": QUESTION}}
            return {"message": "No question aimed at you in the last few minutes."}
        texts = [l["text"] for l in rec.lines.values()]
        if not texts:
            return {"message": "Nothing was said yet."}
        return {"note": {"text": "Budget review: numbers are in; revised budget goes to Priya."}}

    def system_device(c):
        b = require_object(c["body"])
        system = b.get("system_device")
        if system is not None and system != "system" and (
                not isinstance(system, int) or isinstance(system, bool)):
            raise ApiError(422, "system_device must be \"system\", a number or null")
        rec.status["system_device"] = system
        return rec.answer(rec.ev)

    def dev_recording(c):
        b = require_object(c["body"])
        for key in ("state", "error", "mic_error", "system_audio_error", "llm", "warning",
                    "model", "loading_seconds", "download_mb", "suppressed_lines"):
            if key in b:
                rec.status[key] = b[key]
        if "mic_granted" in b:
            rec.mic_granted = boolean(b, "mic_granted")
        if "start_error" in b:
            rec.start_error = b["start_error"]
        if "stream" in b:
            rec.stream = boolean(b, "stream")
        if "fill_lines" in b:
            rec.fill(int_param({"n": [str(b["fill_lines"])]}, "n", 0, 0, 1_000_000))
        out = rec.answer(rec.ev)
        out["reads"] = rec.reads
        out["line_count"] = len(rec.lines)
        return out

    r("GET", r"/recording/status", recording_status)
    r("GET", r"/recording/devices", lambda c: {"devices": copy.deepcopy(s.devices)})
    r("POST", r"/recording/start", start)
    r("POST", r"/recording/stop", lambda c: rec.stop())
    r("POST", r"/recording/mic_muted", mic_muted)
    r("POST", r"/recording/quick_note", quick_note)
    r("POST", r"/recording/system_device", system_device)
    r("POST", r"/recording/preflight_mic", lambda c: {"granted": rec.mic_granted})
    r("POST", r"/recording/preflight_system_audio", lambda c: {"granted": True})
    r("POST", r"/dev/recording", dev_recording)
