"""Recording: status (with the event cursor), devices, the mic and system-audio checks, consent."""
import copy

from ..common import int_param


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
