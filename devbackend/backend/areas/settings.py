"""The configuration groups: GET and PUT "/config/{group}" for every group an area seeded.

A PUT sets the keys it carries and keeps the others; a group's check (in
`State.config_checks`) may refuse or clean the body first.
"""
import copy
import json
import os
import time

from ..common import ApiError, require_object, text
from ..jobs import elapsed

SPEECH_ENGINES = [
    {"id": "whisper", "label": "Whisper (faster-whisper)", "available": True, "reason": None,
     "default_model": "small.en"},
    {"id": "parakeet", "label": "Parakeet", "available": False,
     "reason": "needs Apple silicon", "default_model": "mlx-community/parakeet-tdt-0.6b-v3"},
    {"id": "openai", "label": "OpenAI (cloud)", "available": True, "reason": None,
     "default_model": "gpt-transcribe"},
]
SPEECH_MB = 466
SPEECH_S = 2.0
READ_ONLY_STORAGE = ("diarization_available", "diarization_embedding_models",
                     "openai_audio_key_present")


def check_storage(body):
    for key in READ_ONLY_STORAGE:
        body.pop(key, None)
    start, end = body.get("working_hours_start"), body.get("working_hours_end")
    for key in ("working_hours_start", "working_hours_end"):
        v = body.get(key)
        if v is not None and (not isinstance(v, int) or isinstance(v, bool) or not 0 <= v <= 23):
            raise ApiError(422, "%s must be a whole number from 0 to 23" % key)
    if isinstance(start, int) and isinstance(end, int) and start > end:
        raise ApiError(422, "working hours must start before they end")
    return body


def seed(s):
    s.config["storage"] = {
        "save_transcripts": False, "save_recordings": False, "auto_summarize_sessions": False,
        "auto_record_calendar": False, "diarization_enabled": False, "diarization_auto": False,
        "diarization_max_speakers": 0, "diarization_embedding_model": "titanet_en",
        "working_hours_start": 9, "working_hours_end": 17, "auto_briefing_enabled": False,
        "auto_briefing_interval_hours": 1, "session_summary_max_tokens": 1200,
        "session_ask_max_tokens": 1000, "recording_silence_gap_minutes": 5,
        "recording_max_block_minutes": 60, "trash_retention_days": 30,
        "whisper_model": "small.en", "stt_engine": "whisper",
        "openai_transcription_model": "gpt-transcribe", "cloud_audio_enabled": False,
        "diarization_engine": "local", "parakeet_model": "mlx-community/parakeet-tdt-0.6b-v3",
        "diarization_available": {"ok": True, "reason": None, "models_ready": False},
        "diarization_embedding_models": {"titanet_en": "TitaNet (English)",
                                         "ecapa_voxceleb": "ECAPA (multilingual)"},
        "openai_audio_key_present": False}
    s.config_checks["storage"] = check_storage
    # Speech models on disk (engine, model) and the downloads under way.
    s.speech_cached = {("whisper", "base.en")}
    s.speech_downloads = {}
    s.config["triggers"] = {
        "enabled": True, "user_names": ["Sam"], "question_alerts_enabled": True,
        "rules": [{"label": "Follow-up", "category": "follow-up", "destination": "tasks",
                   "enabled": True, "phrases": ["follow up on"], "prompt": None,
                   "prompt_default": "Capture the follow-up."}]}
    s.config["mcp"] = {"servers": [], "tools": {}, "authenticated": {},
                       "token_backend": "keyring"}
    s.config["prompts"] = {"prompts": [
        {"id": "summary", "group": "Sessions", "label": "Session summary",
         "description": "Turns a transcript into a short summary.",
         "default": "Summarise the meeting in a few bullet points.", "override": "",
         "placeholders": [{"token": "{transcript}", "hint": "the whole transcript"}],
         "locked_prefix": "", "locked_suffix": ""},
        {"id": "trigger_capture", "group": "Sessions", "label": "Voice trigger capture",
         "description": "What a voice trigger captures when its rule has no instruction.",
         "default": "Capture what was said right after the phrase as one short note.",
         "override": "", "placeholders": [{"token": "{phrase}", "hint": "the phrase heard"}],
         "locked_prefix": "", "locked_suffix": "Answer with the note only."},
        {"id": "tasks", "group": "Tasks", "label": "Action items",
         "description": "Finds to-dos in what was said.",
         "default": "List every commitment somebody made.", "override": "",
         "placeholders": [], "locked_prefix": "Answer with JSON.", "locked_suffix": ""},
    ]}
    s.config_checks["prompts"] = lambda body: _apply_prompt_overrides(s, body)
    s.config["hotkeys"] = {"hotkeys": {"mute": "CommandOrControl+Alt+M",
                                       "summary": "CommandOrControl+Alt+S",
                                       "question": "CommandOrControl+Alt+Q"}}
    s.config_checks["hotkeys"] = _check_hotkeys


def _apply_prompt_overrides(s, body):
    """{prompts: id -> override text ("" for none)} sets the overrides of the stored
    specifications, which stay a list; prompts left out keep theirs."""
    overrides = body.get("prompts")
    if not isinstance(overrides, dict):
        raise ApiError(422, "prompts must be an object of override texts")
    specs = copy.deepcopy(s.config["prompts"]["prompts"])
    known = {p["id"]: p for p in specs}
    for pid, override in overrides.items():
        if pid not in known:
            raise ApiError(422, "unknown prompt %s" % pid)
        if not isinstance(override, str):
            raise ApiError(422, "the override of %s must be text" % pid)
        known[pid]["override"] = override
    return {"prompts": specs}


def _check_hotkeys(body):
    """{hotkeys: action -> accelerator text}; the three actions only."""
    hotkeys = body.get("hotkeys")
    if not isinstance(hotkeys, dict):
        raise ApiError(422, "hotkeys must be an object")
    for action, chord in hotkeys.items():
        if action not in ("mute", "summary", "question"):
            raise ApiError(422, "unknown action %s" % action)
        if not isinstance(chord, str) or len(chord) > 100:
            raise ApiError(422, "the accelerator of %s must be text" % action)
    return {"hotkeys": dict(hotkeys)}


def write_saved_group(folder, group, values):
    """Leaves the group as the last PUT made it in `folder`/`group`.json, for tests that
    look after the backend has gone."""
    path = os.path.join(folder, group + ".json")
    partial = path + ".partial"
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(values, f)
    os.replace(partial, path)


def routes(r, s):
    saved_folder = os.environ.get("VELMAR_DEVBACKEND_SAVED_CONFIG") or None

    def config_get(group):
        def handler(c):
            view = s.config_views.get(group)
            return copy.deepcopy(view(c) if view else s.config[group])
        return handler

    def config_put(group):
        def handler(c):
            b = require_object(c["body"])
            check = s.config_checks.get(group)
            if check is not None:
                b = check(b)
            current = s.config[group]
            for key, value in b.items():
                current[key] = value
            s.event("info", "config_saved", {"group": group})
            if saved_folder:
                write_saved_group(saved_folder, group, current)
            return copy.deepcopy(current)
        return handler

    for group in s.config:
        r("GET", r"/config/" + group, config_get(group))
        if group != "onboarding":  # changed only through /config/onboarding/complete
            r("PUT", r"/config/" + group, config_put(group))

    def speaker_models(c):
        s.config["storage"]["diarization_available"]["models_ready"] = True
        return s.start_job(1.0, {"ok": True})

    def download(c):
        b = require_object(c["body"])
        engine, model = text(b, "engine"), text(b, "model")
        if "broken" in model:
            raise ApiError(500, "no such model")
        if (engine, model) not in s.speech_cached:
            s.speech_downloads.setdefault((engine, model), time.monotonic())
        return {"ok": True}

    def download_status(c):
        q = c["query"]
        engine, model = q.get("engine", [""])[0], q.get("model", [""])[0]
        key = (engine, model)
        if key in s.speech_cached:
            return {"status": "done", "cached": True, "error": None, "downloaded_mb": SPEECH_MB}
        started = s.speech_downloads.get(key)
        if started is None:
            return {"status": "idle", "cached": False, "error": None, "downloaded_mb": None}
        if "silent" in model:
            return {"status": "error", "cached": False, "error": None, "downloaded_mb": None}
        frac = elapsed(started, SPEECH_S)
        if frac >= 1.0:
            s.speech_cached.add(key)
            del s.speech_downloads[key]
            return {"status": "done", "cached": True, "error": None, "downloaded_mb": SPEECH_MB}
        return {"status": "downloading", "cached": False, "error": None,
                "downloaded_mb": round(SPEECH_MB * frac, 1)}

    r("POST", r"/diarization/models/download", speaker_models)
    r("GET", r"/models/engines", lambda c: {"engines": copy.deepcopy(SPEECH_ENGINES)})
    r("POST", r"/models/download", download)
    r("GET", r"/models/download/status", download_status)
