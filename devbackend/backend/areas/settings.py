"""The configuration groups: GET and PUT "/config/{group}" for every group an area seeded.

A PUT sets the keys it carries and keeps the others; a group's check (in
`State.config_checks`) may refuse or clean the body first.
"""
import copy

from ..common import ApiError, require_object


def seed(s):
    s.config["storage"] = {
        "save_transcripts": False, "save_recordings": False, "auto_summarize_sessions": False,
        "whisper_model": "small.en", "stt_engine": "whisper", "trash_retention_days": 30,
        "diarization_available": {"ok": False, "reason": "not installed", "models_ready": False},
        "diarization_embedding_models": {"titanet_en": "TitaNet (English)"},
        "openai_audio_key_present": False}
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
        {"id": "tasks", "group": "Tasks", "label": "Action items",
         "description": "Finds to-dos in what was said.",
         "default": "List every commitment somebody made.", "override": "",
         "placeholders": [], "locked_prefix": "Answer with JSON.", "locked_suffix": ""},
    ]}
    s.config["hotkeys"] = {"hotkeys": {"mute": "CommandOrControl+Alt+M",
                                       "summary": "CommandOrControl+Alt+S",
                                       "question": "CommandOrControl+Alt+Q"}}
    s.config_checks["hotkeys"] = _check_hotkeys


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


def routes(r, s):
    def config_get(group):
        def handler(c):
            return copy.deepcopy(s.config[group])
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
            return copy.deepcopy(current)
        return handler

    for group in s.config:
        r("GET", r"/config/" + group, config_get(group))
        if group != "onboarding":  # changed only through /config/onboarding/complete
            r("PUT", r"/config/" + group, config_put(group))

    r("POST", r"/diarization/models/download", lambda c: s.start_job(2.0, {"ok": True}))
