"""Sessions: the list, transcripts, rename, trash with retention, combine, split, speaker
names, merged audio, the re-transcribe, speaker, summary and question jobs, playback (a
real WAV made here) and waveforms; the archive export and import (jobs).

Knobs for tests: POST /dev/llm {"down": true} makes summaries and answers fail with 503;
POST /dev/sessions/long {"minutes": n} adds a session with n minutes of audio.
"""
import base64
import copy
import datetime
import io
import math
import os
import re
import struct
import wave

from ..common import ApiError, Encoded, boolean, require_object, text

RATE = 8000
LINE_RE = re.compile(r"^\[(\d{2}):(\d{2}):(\d{2})\]\s+(?:(You|Others|Speaker \d+):\s+)?(.*)$")


def _fmt(seconds):
    seconds = int(seconds)
    return "[%02d:%02d:%02d]" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def _transcript(lines):
    return "\n".join("%s %s%s" % (_fmt(l.get("ts") or 0),
                                   "%s: " % l["speaker"] if l.get("speaker") else "", l["text"])
                     for l in lines) + "\n"


def _parse(text_):
    out = []
    for raw in text_.splitlines():
        m = LINE_RE.match(raw)
        if m:
            out.append({"ts": int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3]),
                        "speaker": m[4], "text": m[5]})
    return out


def _meta(lines, seconds):
    by = {}
    for l in lines:
        key = l.get("speaker") if l.get("speaker") in ("You", "Others") else "unlabeled"
        by[key] = by.get(key, 0) + 1
    return {"turns": {"total": len(lines), "by_speaker": by}, "duration_seconds": seconds,
            "words_total": sum(len(l["text"].split()) for l in lines)}


def wav_bytes(seconds):
    """A real mono 16-bit WAV: a quiet tone that rises and falls, so a player has something to play."""
    period = RATE // 220
    one = b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * i / period)))
                   for i in range(period))
    frames = one * int(seconds * RATE // period + 1)
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames[: int(seconds * RATE) * 2])
    return buf.getvalue()


def playback_answer(seconds):
    return {"b64": base64.b64encode(wav_bytes(max(1, seconds))).decode("ascii"), "mime": "audio/wav"}


def _peaks(seed, n=240):
    return [round(abs(math.sin(seed * 1.7 + i * 0.21)) * (0.4 + 0.6 * abs(math.sin(i * 0.05 + seed))), 3)
            for i in range(n)]


def _seed_sessions():
    now = datetime.datetime.now().astimezone()
    today = now.replace(hour=9, minute=30, second=0, microsecond=0)
    if today > now:
        # Early in the day: half an hour ago, but never before midnight.
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        today = max(midnight, now - datetime.timedelta(minutes=30))
    older = now - datetime.timedelta(days=40)
    lines_a = [
        {"ts": 2, "speaker": "You", "text": "Thanks for joining, let's go through the roadmap."},
        {"ts": 9, "speaker": "Speaker 1", "text": "The mobile release slips by a week."},
        {"ts": 15, "speaker": "Speaker 2", "text": "QA needs two more days for the payment flow."},
        {"ts": 24, "speaker": "You", "text": "Fine, let's move the launch to the 14th."},
        {"ts": 3671, "speaker": "Speaker 1", "text": "Next topic after the break: hiring."},
    ]
    lines_b = [
        {"ts": 1, "speaker": "You", "text": "Quick sync on the vendor contract."},
        {"ts": 12, "speaker": "Others", "text": "Legal approved the new terms."},
    ]
    return [
        {"id": today.strftime("%Y%m%d-%H%M%S"), "started_at": today.isoformat(), "label": None,
         "meeting": "Roadmap review", "lines": lines_a, "seconds": 3700,
         "audio": [{"track": "mic"}, {"track": "system"}],
         "summary": {"text": "## Decisions\n\n- Launch moves to the **14th**.\n- QA gets two more days.",
                     "provider": "ollama", "model": "llama3.1:8b", "auto": True,
                     "created_at": today.isoformat()},
         "speaker_names": {}, "speaker_suggestions": {"Speaker 1": {"name": "Dana", "confidence": 0.82}},
         "ask": []},
        {"id": older.strftime("%Y%m%d-%H%M%S"), "started_at": None, "label": "Vendor sync",
         "meeting": None, "lines": lines_b, "seconds": 30, "audio": [{"track": "mic-1"}, {"track": "mic-2"}],
         "summary": None, "speaker_names": {}, "speaker_suggestions": {}, "ask": []},
        {"id": "20250102-030405", "started_at": None, "label": None, "meeting": None, "lines": [],
         "seconds": 0, "audio": [], "summary": None, "speaker_names": {}, "speaker_suggestions": {},
         "ask": []},
    ]


def _trashed(now, sid="20250110-080000", days_ago=2):
    return {"id": sid, "started_at": "2025-01-10T08:00:00", "lines": [
        {"ts": 3, "speaker": "You", "text": "An old meeting that was deleted."}],
        "seconds": 60, "audio": [{"track": "mic"}], "summary": None, "speaker_names": {},
        "speaker_suggestions": {}, "ask": [], "label": None, "meeting": None,
        "deleted_at": (now - datetime.timedelta(days=days_ago)).isoformat()}


def _generated_sessions(count, now):
    """`count` plain sessions, one every five hours back from yesterday, for lists at scale."""
    start = now.replace(microsecond=0) - datetime.timedelta(days=1)
    out = []
    for i in range(count):
        at = start - datetime.timedelta(hours=5 * i)
        out.append({"id": at.strftime("%Y%m%d-%H%M%S") + "-g%d" % i, "started_at": at.isoformat(),
                    "label": "Meeting %d" % (i + 1), "meeting": None,
                    "lines": [{"ts": 5, "speaker": "You", "text": "Line of meeting %d." % (i + 1)}],
                    "seconds": 600, "audio": [{"track": "mic"}] if i % 3 == 0 else [],
                    "summary": None, "speaker_names": {}, "speaker_suggestions": {}, "ask": []})
    return out


def seed(s):
    s.sessions = {x["id"]: x for x in _seed_sessions()}
    more = int(os.environ.get("VELMAR_DEVBACKEND_MORE_SESSIONS") or 0)
    for x in _generated_sessions(max(0, more), datetime.datetime.now().astimezone()):
        s.sessions[x["id"]] = x
    s.session_trash = {}
    now = datetime.datetime.now().astimezone()
    # The second one is older than the retention and goes at the first listing.
    for t in (_trashed(now), _trashed(now, "20241101-080000", 90)):
        s.session_trash[t["id"]] = t
    s.llm_down = False
    s.ask_cancelled = []

    def add_session(sid, lines, started_at=None, seconds=0):
        s.sessions[sid] = {"id": sid, "started_at": started_at, "label": None, "meeting": None,
                           "lines": [{"ts": l.get("ts") or 0, "speaker": l.get("speaker"),
                                      "text": l["text"]} for l in lines],
                           "seconds": seconds, "audio": [{"track": "mic"}], "summary": None,
                           "speaker_names": {}, "speaker_suggestions": {}, "ask": []}
    s.add_session = add_session


def _public(x):
    return {"id": x["id"], "started_at": x.get("started_at"), "label": x.get("label"),
            "meeting": x.get("meeting"), "transcript": bool(x["lines"]),
            "audio": copy.deepcopy(x["audio"]), "meta": _meta(x["lines"], x["seconds"]),
            "summary": copy.deepcopy(x.get("summary")),
            "speaker_names": dict(x.get("speaker_names") or {}),
            "speaker_suggestions": copy.deepcopy(x.get("speaker_suggestions") or {}),
            "ask": copy.deepcopy(x.get("ask") or []),
            "combined_from": x.get("combined_from")}


def routes(r, s):
    def get(c, key="sid"):
        x = s.sessions.get(c["params"][key])
        if x is None:
            raise ApiError(404, "no such session")
        return x

    def listing(c):
        items = sorted(s.sessions.values(), key=lambda x: x["id"], reverse=True)
        audio = sum(len(x["audio"]) * x["seconds"] * RATE * 2 for x in items)
        return {"sessions": [_public(x) for x in items],
                "storage": {"total_bytes": audio + 4096 * len(items), "audio_bytes": audio}}

    def transcript(c):
        x = get(c)
        if not x["lines"]:
            raise ApiError(404, "no transcript saved")
        return {"text": _transcript(x["lines"])}

    def label(c):
        x = get(c)
        value = text(require_object(c["body"]), "label").strip()
        x["label"] = value or None
        return {"label": x["label"]}

    def delete(c):
        x = s.sessions.pop(get(c)["id"])
        x["deleted_at"] = datetime.datetime.now().astimezone().isoformat()
        s.session_trash[x["id"]] = x
        return {"ok": True}

    def combine(c):
        b = require_object(c["body"])
        ids = b.get("session_ids")
        if not isinstance(ids, list) or len(ids) < 2 or not all(isinstance(i, str) for i in ids):
            raise ApiError(422, "session_ids must list two or more ids")
        merge = boolean(b, "merge_audio", True)
        parts = []
        for i in sorted(ids):
            if i not in s.sessions:
                raise ApiError(404, "no such session: %s" % i)
            parts.append(s.sessions[i])
        first = parts[0]
        offset = first["seconds"]
        for p in parts[1:]:
            first["lines"] += [dict(l, ts=(l.get("ts") or 0) + offset) for l in p["lines"]]
            offset += p["seconds"]
            if not merge:
                first["audio"] += [{"track": "%s-%d" % (t["track"], n + 2)} for n, t in enumerate(p["audio"])]
            del s.sessions[p["id"]]
        first["seconds"] = offset
        first["summary"] = None
        first["combined_from"] = sorted(ids)
        return {"id": first["id"]}

    def split(c):
        x = get(c)
        at = require_object(c["body"]).get("at_seconds")
        if not isinstance(at, (int, float)) or isinstance(at, bool) or at <= 0:
            raise ApiError(422, "at_seconds must be a positive number")
        head = [l for l in x["lines"] if (l.get("ts") or 0) < at]
        tail = [l for l in x["lines"] if (l.get("ts") or 0) >= at]
        if not head or not tail:
            raise ApiError(422, "nothing to split at that time")
        x["lines"] = head
        base = datetime.datetime.strptime(x["id"][:15], "%Y%m%d-%H%M%S")
        new_id = (base + datetime.timedelta(seconds=int(at))).strftime("%Y%m%d-%H%M%S")
        while new_id in s.sessions:
            new_id += "b"
        audio_split = not any(re.search(r"-\d+$", t["track"]) for t in x["audio"])
        s.sessions[new_id] = {"id": new_id, "started_at": None, "label": None, "meeting": None,
                              "lines": [dict(l, ts=l["ts"] - int(at)) for l in tail],
                              "seconds": max(1, x["seconds"] - int(at)),
                              "audio": copy.deepcopy(x["audio"]) if audio_split else [],
                              "summary": None, "speaker_names": {}, "speaker_suggestions": {},
                              "ask": []}
        x["seconds"] = int(at)
        return {"audio_split": audio_split, "id": new_id}

    def merge_audio(c):
        x = get(c)
        tracks = sorted({re.sub(r"-\d+$", "", t["track"]) for t in x["audio"]})
        x["audio"] = [{"track": t} for t in tracks]
        return {"ok": True}

    def speakers(c):
        x = get(c)
        names = require_object(c["body"]).get("names")
        if not isinstance(names, dict) or not all(isinstance(v, str) for v in names.values()):
            raise ApiError(422, "names must map labels to text")
        x["speaker_names"] = {k: v.strip() for k, v in names.items() if v.strip()}
        return {"speaker_names": dict(x["speaker_names"])}

    def retranscribe(c):
        x = get(c)
        b = require_object(c["body"])
        text(b, "engine")
        if not text(b, "model").strip():
            raise ApiError(422, "model must not be empty")
        for l in x["lines"]:
            if l.get("speaker", "") and l["speaker"].startswith("Speaker"):
                l["speaker"] = "Others"
        x["summary"] = None
        return s.start_job(1.2, {"turns": len(x["lines"])})

    def diarize(c):
        x = get(c)
        b = require_object(c["body"])
        n = b.get("num_speakers", 0)
        if not isinstance(n, int) or isinstance(n, bool) or not 0 <= n <= 20:
            raise ApiError(422, "num_speakers must be 0 to 20")
        count = n or 2
        k = 0
        for l in x["lines"]:
            if l.get("speaker") != "You":
                l["speaker"] = "Speaker %d" % (k % count + 1)
                k += 1
        x["summary"] = None
        x["speaker_suggestions"] = {"Speaker 1": {"name": "Dana", "confidence": 0.82}}
        return s.start_job(1.2, {"speakers": count, "suggestions": {"Speaker 1": "Dana"},
                                 "method": "retranscribe" if b.get("retranscribe") else "diarize"})

    def llm_check():
        if s.llm_down:
            raise ApiError(503, "model 'llama3.1:70b' needs more memory than the local AI has")

    def summarize(c):
        x = get(c)
        llm_check()
        summary = {"text": "## Summary\n\n- %d turns reviewed.\n- Follow up with **Priya**." % len(x["lines"]),
                   "provider": "ollama", "model": "default", "auto": False,
                   "created_at": datetime.datetime.now().astimezone().isoformat()}
        x["summary"] = summary
        return s.start_job(0.8, {"summary": summary})

    def ask(c):
        x = get(c)
        llm_check()
        b = require_object(c["body"])
        question = text(b, "question").strip()
        scope = b.get("scope", "session")
        if scope not in ("session", "all"):
            raise ApiError(422, "scope must be session or all")
        entry = {"question": question, "answer": "The launch moves to the **14th**.",
                 "scope": scope, "request_id": b.get("request_id")}
        if scope == "all":
            entry.update({"sessions_searched": len(s.sessions), "sessions_read": [x["id"]]})
        # A cancel may overtake its question: a cancelled question leaves nothing.
        if entry["request_id"] is None or entry["request_id"] not in s.ask_cancelled:
            x.setdefault("ask", []).append(entry)
        return s.start_job(1.5, {"entry": entry})

    def ask_cancel(c):
        rid = text(require_object(c["body"]), "request_id")
        s.ask_cancelled.append(rid)
        # A cancelled question leaves nothing in the thread.
        for x in s.sessions.values():
            x["ask"] = [e for e in x.get("ask") or [] if e.get("request_id") != rid]
        return {"ok": True}

    def ask_clear(c):
        get(c)["ask"] = []
        return {"ok": True}

    long_answers = {}

    def playback(c):
        x = get(c)
        if not x["audio"]:
            raise ApiError(404, "no audio saved")
        if x.get("long"):
            # A long session's audio never changes: its answer (tens of MB) is
            # made once, so that timing it measures the way to the page.
            key = (x["id"], x["seconds"])
            if key not in long_answers:
                long_answers[key] = Encoded(playback_answer(x["seconds"]))
            return long_answers[key]
        return playback_answer(min(x["seconds"], 20))

    def waveform(c):
        x = get(c)
        if not x["audio"]:
            raise ApiError(404, "no audio saved")
        seconds = min(x["seconds"], 20) if not x.get("long") else x["seconds"]
        lanes = [{"id": "you", "label": "You", "speaker": "You", "peaks": _peaks(1)}]
        speakers_ = sorted({l["speaker"] for l in x["lines"] if (l.get("speaker") or "").startswith("Speaker")})
        for n, sp in enumerate(speakers_ or ["Others"]):
            lanes.append({"id": sp.lower().replace(" ", "-"), "label": sp, "speaker": sp,
                          "peaks": _peaks(n + 2)})
        return {"duration": seconds, "lanes": lanes,
                "speaker_timing": "diarization" if speakers_ else "transcript"}

    def trash(c):
        days = s.config.get("storage", {}).get("trash_retention_days", 30)
        if isinstance(days, int) and days > 0:
            # Retention: what was deleted longer ago than that is gone for good.
            cutoff = datetime.datetime.now().astimezone() - datetime.timedelta(days=days)
            for sid in [k for k, x in s.session_trash.items()
                        if datetime.datetime.fromisoformat(x["deleted_at"]) < cutoff]:
                del s.session_trash[sid]
        items = sorted(s.session_trash.values(), key=lambda x: x["deleted_at"], reverse=True)
        return {"trash": [{"id": x["id"], "started_at": x.get("started_at"),
                           "deleted_at": x["deleted_at"], "transcript": bool(x["lines"]),
                           "audio": [t["track"] for t in x["audio"]]} for x in items],
                "retention_days": days}

    def restore(c):
        x = s.session_trash.pop(c["params"]["sid"], None)
        if x is None:
            raise ApiError(404, "not in the trash")
        x.pop("deleted_at", None)
        s.sessions[x["id"]] = x
        return {"ok": True}

    def purge(c):
        if s.session_trash.pop(c["params"]["sid"], None) is None:
            raise ApiError(404, "not in the trash")
        return {"ok": True}

    def purge_all(c):
        s.session_trash.clear()
        return {"ok": True}

    def dev_llm(c):
        s.llm_down = boolean(require_object(c["body"]), "down")
        return {"ok": True}

    def dev_long(c):
        minutes = require_object(c["body"]).get("minutes", 60)
        if not isinstance(minutes, int) or not 1 <= minutes <= 180:
            raise ApiError(422, "minutes must be 1 to 180")
        sid = "20250101-%02d%02d00" % (minutes // 60, minutes % 60)
        s.add_session(sid, [{"ts": 1, "speaker": "You", "text": "A long meeting."}],
                      seconds=minutes * 60)
        s.sessions[sid]["long"] = True
        return {"id": sid}

    r("GET", r"/sessions", listing)
    r("GET", r"/sessions/trash", trash)
    r("DELETE", r"/sessions/trash", purge_all)
    r("DELETE", r"/sessions/trash/(?P<sid>[^/]+)", purge)
    r("POST", r"/sessions/combine", combine)
    r("POST", r"/sessions/ask/cancel", ask_cancel)
    r("GET", r"/sessions/(?P<sid>[^/]+)/transcript", transcript)
    r("POST", r"/sessions/(?P<sid>[^/]+)/label", label)
    r("DELETE", r"/sessions/(?P<sid>[^/]+)", delete)
    r("POST", r"/sessions/(?P<sid>[^/]+)/split", split)
    r("POST", r"/sessions/(?P<sid>[^/]+)/merge-audio", merge_audio)
    r("POST", r"/sessions/(?P<sid>[^/]+)/speakers", speakers)
    r("POST", r"/sessions/(?P<sid>[^/]+)/retranscribe", retranscribe)
    r("POST", r"/sessions/(?P<sid>[^/]+)/diarize", diarize)
    r("POST", r"/sessions/(?P<sid>[^/]+)/summarize", summarize)
    r("POST", r"/sessions/(?P<sid>[^/]+)/ask", ask)
    r("DELETE", r"/sessions/(?P<sid>[^/]+)/ask", ask_clear)
    r("GET", r"/sessions/(?P<sid>[^/]+)/playback", playback)
    r("GET", r"/sessions/(?P<sid>[^/]+)/waveform", waveform)
    r("POST", r"/sessions/(?P<sid>[^/]+)/restore", restore)
    r("POST", r"/dev/llm", dev_llm)
    r("POST", r"/dev/sessions/long", dev_long)
