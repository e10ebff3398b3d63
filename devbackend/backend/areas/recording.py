"""Recording: status (with the event cursor), devices, the mic and system-audio checks, consent."""
import copy

from ..common import ApiError, boolean, int_param, require_object, text


def seed(s):
    s.recording = {
        "state": "idle", "seconds": 0, "session_id": None, "ev": 0, "lines": [],
        "events": [], "mic_muted": False, "levels": {}, "suppressed_lines": 0,
        "alerts": [], "llm": {"reachable": True, "error": None}, "system_device": None,
        "warning": None,
    }
    s.devices = [
        {"id": 0, "name": "Built-in Microphone", "default": True, "virtual": False},
        {"id": 1, "name": "USB Headset", "default": False, "virtual": False},
        {"id": "system", "name": "System audio", "default": False, "virtual": True},
    ]
    s.config["consent"] = {"others_dont_ask": False}


def routes(r, s):
    def recording_status(c):
        since = int_param(c["query"], "since_ev", 0, 0, 2 ** 31)
        status = copy.deepcopy(s.recording)
        if since:
            status.pop("lines", None)
        return status

    r("GET", r"/recording/status", recording_status)
    r("GET", r"/recording/devices", lambda c: {"devices": copy.deepcopy(s.devices)})
    r("POST", r"/recording/preflight_mic", lambda c: {"granted": True})
    r("POST", r"/recording/preflight_system_audio", lambda c: {"granted": True})

    def start(c):
        require_object(c["body"])
        s.recording.update({"state": "recording", "seconds": 0, "mic_muted": False,
                            "session_id": "s-live"})
        s.recording["ev"] += 1
        return copy.deepcopy(s.recording)

    def stop(c):
        s.recording.update({"state": "idle", "session_id": None, "mic_muted": False})
        s.recording["ev"] += 1
        return {"transcript_path": None, "extraction": ""}

    def mic_muted(c):
        muted = boolean(require_object(c["body"]), "muted")
        if s.recording["state"] not in ("starting", "recording"):
            raise ApiError(409, "not recording")
        s.recording["mic_muted"] = muted
        s.recording["ev"] += 1
        return copy.deepcopy(s.recording)

    # A quick note of the last minutes, or the question last asked of the user.
    def quick_note(c):
        kind = text(require_object(c["body"]), "kind")
        if kind not in ("summary", "question"):
            raise ApiError(422, "kind must be summary or question")
        if s.recording["state"] != "recording":
            raise ApiError(409, "not recording")
        if kind == "summary":
            return {"note": {"text": "The team agreed to ship on Friday."}}
        return {"note": None, "message": "No question aimed at you in the last minutes."}

    r("POST", r"/recording/start", start)
    r("POST", r"/recording/stop", stop)
    r("POST", r"/recording/mic_muted", mic_muted)
    r("POST", r"/recording/quick_note", quick_note)
