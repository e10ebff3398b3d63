"""The paths the web UI uses, answered from in-memory seed data."""
import copy
import datetime
import json
import os
import re
import tempfile
import threading
import time
import urllib.parse
import zipfile

from . import jobs as jobs_mod

LEVELS = {"debug": 10, "info": 20, "warn": 30, "warning": 30, "error": 40}
SOURCES = ("python", "shell", "engine", "frontend")
FEED_MAX = 5000
FIELD_TEXT_MAX = 2000


class ApiError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


def now_ts():
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def _require_object(body):
    if body is None:
        return {}
    if not isinstance(body, dict):
        raise ApiError(422, "body must be a JSON object")
    return body


def _bool(body, key, default=None):
    value = body.get(key, default)
    if not isinstance(value, bool):
        raise ApiError(422, "%s must be a boolean" % key)
    return value


def _text(body, key, default=None, allow_none=False):
    value = body.get(key, default)
    if value is None and allow_none:
        return None
    if not isinstance(value, str):
        raise ApiError(422, "%s must be text" % key)
    return value


def _int_param(query, key, default, lo, hi):
    raw = query.get(key, [None])[0]
    if raw is None or raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ApiError(422, "%s must be an integer" % key) from None
    return max(lo, min(hi, value))


def _seed_tasks():
    return [
        {"id": "t-101", "task": "Send the revised budget to Priya", "owner": "Sam",
         "context": "Budget review", "suggested_action": "Email the spreadsheet",
         "suggested_tool": "none", "status": "pending", "created_at": "2025-03-03T10:15:00Z",
         "excerpt": "Sam, can you send the revised budget to Priya by Friday?",
         "evidence": ["send the revised budget"], "link": "", "tags": ["follow-up"],
         "tool_arguments": {}, "tool_argument_labels": {}, "execution_result": None},
        {"id": "t-102", "task": "Open a ticket for the login timeout", "owner": "You",
         "context": "Stand-up", "suggested_action": "Create an issue",
         "suggested_tool": "create_issue", "status": "approved",
         "created_at": "2025-03-03T09:40:00Z",
         "excerpt": "The login page times out after thirty seconds on the VPN.",
         "evidence": ["login page times out"], "link": "https://example.com/meetings/42",
         "tags": ["blocker"], "tool_arguments": {"title": "Login timeout on VPN"},
         "tool_argument_labels": {}, "execution_result": None},
        {"id": "t-103", "task": "Book the room for the retro", "owner": None, "context": "",
         "suggested_action": "", "suggested_tool": "none", "status": "executed",
         "created_at": "2025-03-02T16:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": [], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": {"dry_run": True, "result": {"headline": "Room booked"}}},
        {"id": "t-104", "task": "Post the release notes", "owner": "You", "context": "",
         "suggested_action": "", "suggested_tool": "post_message", "status": "failed",
         "created_at": "2025-03-01T12:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": ["decision"], "tool_arguments": {"channel": "#releases"},
         "tool_argument_labels": {},
         "execution_result": {"error": "channel not found", "dry_run": False,
                              "needs_auth": False, "server_id": "chat"}},
        {"id": "t-099", "task": "Old idea that was dropped", "owner": None, "context": "",
         "suggested_action": "", "suggested_tool": "none", "status": "rejected",
         "created_at": "2025-02-20T08:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": [], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": None},
    ]


def _seed_prompts():
    return [
        {"id": "summary", "group": "Sessions", "label": "Session summary",
         "description": "Turns a transcript into a short summary.",
         "default": "Summarise the meeting in a few bullet points.", "override": "",
         "placeholders": [{"token": "{transcript}", "hint": "the whole transcript"}],
         "locked_prefix": "", "locked_suffix": ""},
        {"id": "tasks", "group": "Tasks", "label": "Action items",
         "description": "Finds to-dos in what was said.",
         "default": "List every commitment somebody made.", "override": "",
         "placeholders": [], "locked_prefix": "Answer with JSON.", "locked_suffix": ""},
    ]


class State:
    """Everything the stand-in backend knows. One lock guards it all."""

    def __init__(self, data_dir, log_dir=None):
        self.lock = threading.Lock()
        self.data_dir = data_dir
        self.log_dir = log_dir
        self.jobs = jobs_mod.Jobs()
        self.started = time.monotonic()
        self.tasks = _seed_tasks()
        self.feed = []
        self.frontend_entries = []
        self.recording = {
            "state": "idle", "seconds": 0, "session_id": None, "ev": 0, "lines": [],
            "events": [], "mic_muted": False, "levels": {}, "suppressed_lines": 0,
            "alerts": [], "llm": {"reachable": True, "error": None}, "system_device": None,
            "warning": None,
        }
        self.devices = [
            {"id": 0, "name": "Built-in Microphone", "default": True, "virtual": False},
            {"id": 1, "name": "USB Headset", "default": False, "virtual": False},
            {"id": "system", "name": "System audio", "default": False, "virtual": True},
        ]
        self.config = {
            "consent": {"others_dont_ask": False},
            "hotkeys": {"hotkeys": {"mute": "CommandOrControl+Alt+M",
                                    "summary": "CommandOrControl+Alt+S",
                                    "question": "CommandOrControl+Alt+Q"}},
            "llm": {"provider": "codex", "model": "default", "base_url": None,
                    "api_key_env": "", "engine_context_length": 8192,
                    "disable_thinking": False, "managed_local": False, "profiles": {},
                    "api_key_present": None, "api_key_source": None,
                    "key_storage_backend": "keyring"},
            "storage": {"save_transcripts": False, "save_recordings": False,
                        "auto_summarize_sessions": False, "whisper_model": "small.en",
                        "stt_engine": "whisper", "trash_retention_days": 30,
                        "diarization_available": {"ok": False, "reason": "not installed",
                                                  "models_ready": False},
                        "diarization_embedding_models": {"titanet_en": "TitaNet (English)"},
                        "openai_audio_key_present": False},
            "triggers": {"enabled": True, "user_names": ["Sam"],
                         "question_alerts_enabled": True,
                         "rules": [{"label": "Follow-up", "category": "follow-up",
                                    "destination": "tasks", "enabled": True,
                                    "phrases": ["follow up on"], "prompt": None,
                                    "prompt_default": "Capture the follow-up."}]},
            "tags": {"tags": ["follow-up", "decision", "blocker"], "capture_mode": "strict"},
            "mcp": {"servers": [], "tools": {}, "authenticated": {},
                    "token_backend": "keyring"},
            "prompts": {"prompts": _seed_prompts()},
            "execution": {"dry_run": True},
            "onboarding": {"completed": True},
            "diagnostics": {"usage_stats_enabled": False, "crash_prompt_enabled": True,
                            "verbose": False, "retention_days": 14, "consented_at": None,
                            "logs_dir": os.path.join(data_dir, "logs")},
        }
        self.engine = {"running": False, "installed": False, "models": [],
                       "active_model": None}
        self.event("info", "backend_started", {"pid": os.getpid()})

    # The feed of recent events (what the Logs & Diagnostics section reads).
    def event(self, level, event, fields=None, source="python"):
        entry = {"ts": now_ts(), "level": level, "source": source, "event": event,
                 "fields": fields or {}}
        self.feed.append(entry)
        del self.feed[:-FEED_MAX]
        return entry

    def shell_events(self, limit):
        if not self.log_dir:
            return []
        path = os.path.join(self.log_dir, "shell-events.jsonl")
        try:
            with open(path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()[-limit:]
        except OSError:
            return []
        out = []
        for line in lines:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if isinstance(item, dict) and isinstance(item.get("event"), str):
                out.append({"ts": item.get("ts"), "level": item.get("level", "info"),
                            "source": item.get("source", "shell"), "event": item["event"],
                            "fields": item.get("fields") or {}})
        return out


class Api:
    def __init__(self, state):
        self.s = state
        self.routes = []
        r = self.route
        r("GET", r"/health", self.health)
        r("GET", r"/jobs/(?P<job_id>[^/]+)", self.job_status)
        r("POST", r"/dev/jobs", self.dev_job)
        # Diagnostics.
        r("POST", r"/diagnostics/log", self.diagnostics_log)
        r("GET", r"/diagnostics/logs", self.diagnostics_logs)
        r("POST", r"/diagnostics/export", self.diagnostics_export)
        r("POST", r"/diagnostics/verbose-session", self.verbose_session)
        # Configuration groups.
        for group in ("consent", "hotkeys", "storage", "triggers", "tags", "mcp",
                      "prompts", "execution", "diagnostics", "llm"):
            r("GET", r"/config/" + group, self.config_get(group))
            r("PUT", r"/config/" + group, self.config_put(group))
        r("GET", r"/config/onboarding", self.config_get("onboarding"))
        r("POST", r"/config/onboarding/complete", self.onboarding_complete)
        r("POST", r"/config/llm/test", self.llm_test)
        r("POST", r"/config/llm/check", self.llm_check)
        # Recording.
        r("GET", r"/recording/status", self.recording_status)
        r("GET", r"/recording/devices", self.recording_devices)
        r("POST", r"/recording/preflight_mic", lambda c: {"granted": True})
        r("POST", r"/recording/preflight_system_audio", lambda c: {"granted": True})
        # Engine.
        r("GET", r"/engine/status", self.engine_status)
        r("GET", r"/engine/recommend", lambda c: {"recommended": "llama3.2:3b",
                                                    "ram_bytes": 16 * 1024 ** 3})
        # Tasks.
        r("GET", r"/tasks", self.tasks_list)
        r("POST", r"/tasks/(?P<task_id>[^/]+)/status", self.task_status)
        # Jobs of later screens.
        r("POST", r"/sessions/(?P<kind>export|import)", self.sessions_backup)
        r("POST", r"/diarization/models/download", self.diarization_download)

    def route(self, method, pattern, handler):
        self.routes.append((method, re.compile(pattern + r"\Z"), handler))

    def handle(self, method, path, query, body):
        """Returns (status, JSON value or None)."""
        allowed = False
        for m, pattern, handler in self.routes:
            match = pattern.match(path)
            if not match:
                continue
            if m != method:
                allowed = True
                continue
            ctx = {"method": method, "path": path, "query": query, "body": body,
                   "params": {k: urllib.parse.unquote(v)
                              for k, v in match.groupdict().items()}}
            with self.s.lock:
                result = handler(ctx)
            if isinstance(result, tuple):
                return result
            return 200, result
        if allowed:
            raise ApiError(405, "Method Not Allowed")
        raise ApiError(404, "Not Found")

    # --- handlers -------------------------------------------------------------------------

    def health(self, c):
        if os.environ.get("VELMAR_DEVBACKEND_UNHEALTHY") == "1":
            return 503, {"ok": False, "detail": "warming up"}
        return {"ok": True}

    def job_status(self, c):
        job = self.s.jobs.get(c["params"]["job_id"])
        if job is None:
            raise ApiError(404, "no such job")
        return job.answer()

    def dev_job(self, c):
        """A job whose course the caller chooses (tests of the job runner)."""
        b = _require_object(c["body"])
        duration = b.get("duration_ms", 1000)
        if not isinstance(duration, (int, float)) or isinstance(duration, bool) \
                or not 0 <= duration <= 600000:
            raise ApiError(422, "duration_ms must be a number from 0 to 600000")
        error = _text(b, "error", None, allow_none=True)
        code = _text(b, "code", None, allow_none=True)
        result = b.get("result", {"ok": True})
        if not isinstance(result, dict):
            raise ApiError(422, "result must be a JSON object")
        first = _text(b, "first", "running")
        if first == "done":
            return dict({"status": "done"}, **result)
        if first == "error":
            answer = {"status": "error"}
            if error is not None:
                answer["error"] = error
            if code is not None:
                answer["code"] = code
            return answer
        if first == "running-without-id":
            return {"status": "running"}
        if first != "running":
            raise ApiError(422, "first must be running, done, error or running-without-id")
        job = self.s.jobs.start(jobs_mod.Job(duration / 1000.0, result, error, code))
        if b.get("forget") is True:
            self.s.jobs.forget(job.id)
        return {"status": "running", "job_id": job.id, "progress": 0}

    def diagnostics_log(self, c):
        b = _require_object(c["body"])
        entries = b.get("entries")
        if not isinstance(entries, list):
            raise ApiError(422, "entries must be a list")
        if len(entries) > 1000:
            raise ApiError(413, "too many entries")
        stored = []
        for e in entries:
            if not isinstance(e, dict) or not isinstance(e.get("event"), str) \
                    or e.get("level") not in ("info", "warn", "error", "debug"):
                raise ApiError(422, "each entry needs an event and a level")
            fields = e.get("fields", {})
            if not isinstance(fields, dict):
                raise ApiError(422, "fields must be a JSON object")
            stored.append((e["level"], e["event"][:200], fields))
        for level, event, fields in stored:
            entry = self.s.event(level, event, fields, source="frontend")
            self.s.frontend_entries.append(entry)
        del self.s.frontend_entries[:-FEED_MAX]
        return {"ok": True, "stored": len(stored)}

    def diagnostics_logs(self, c):
        q = c["query"]
        limit = _int_param(q, "limit", 300, 1, 2000)
        level = q.get("level", [""])[0]
        source = q.get("source", [""])[0]
        text = q.get("q", [""])[0].strip().lower()
        if level and level not in LEVELS:
            raise ApiError(422, "unknown level")
        entries = self.s.feed + self.s.shell_events(2000)
        entries.sort(key=lambda e: e.get("ts") or "")
        out = []
        for e in reversed(entries):
            if level and LEVELS.get(e.get("level"), 20) < LEVELS[level]:
                continue
            if source and e.get("source") != source:
                continue
            if text:
                hay = (e.get("event", "") + " " + json.dumps(e.get("fields"))).lower()
                if text not in hay:
                    continue
            out.append(e)
            if len(out) >= limit:
                break
        return {"entries": out}

    def diagnostics_export(self, c):
        if os.environ.get("VELMAR_DEVBACKEND_EXPORT_FAILS") == "1":
            raise ApiError(500, "export failed")
        out_dir = os.path.join(self.s.data_dir, "exports")
        os.makedirs(out_dir, exist_ok=True)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
        fd, path = tempfile.mkstemp(prefix="velmar-logs-%s-" % stamp, suffix=".zip",
                                    dir=out_dir)
        os.close(fd)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("events.jsonl",
                       "".join(json.dumps(e, sort_keys=True) + "\n" for e in self.s.feed))
            z.writestr("system.json", json.dumps({"app": "velmar-devbackend"}))
        self.s.event("info", "diagnostics_exported", {"path": path})
        return {"path": path}

    def verbose_session(self, c):
        b = _require_object(c["body"])
        enabled = _bool(b, "enabled", False)
        self.s.event("info", "verbose_session", {"enabled": enabled})
        return {"ok": True, "enabled": enabled}

    def config_get(self, group):
        def handler(c):
            return copy.deepcopy(self.s.config[group])
        return handler

    def config_put(self, group):
        def handler(c):
            b = _require_object(c["body"])
            if group == "diagnostics":
                b = self._diagnostics_put(b)
            current = self.s.config[group]
            for key, value in b.items():
                current[key] = value
            self.s.event("info", "config_saved", {"group": group})
            return copy.deepcopy(current)
        return handler

    def _diagnostics_put(self, b):
        out = {}
        for key in ("usage_stats_enabled", "crash_prompt_enabled", "verbose"):
            if key in b:
                out[key] = _bool(b, key)
        if "retention_days" in b:
            days = b["retention_days"]
            if isinstance(days, bool) or not isinstance(days, (int, float)) \
                    or not 1 <= days <= 365:
                raise ApiError(422, "retention_days must be a number from 1 to 365")
            out["retention_days"] = int(days)
        cfg = self.s.config["diagnostics"]
        if out.get("usage_stats_enabled") and not cfg.get("usage_stats_enabled"):
            out["consented_at"] = now_ts()
        elif out.get("usage_stats_enabled") is False:
            out["consented_at"] = None
        return out

    def onboarding_complete(self, c):
        self.s.config["onboarding"]["completed"] = True
        return {"ok": True}

    def llm_test(self, c):
        return {"ok": True, "error": None, "ms": 120}

    def llm_check(self, c):
        steps = [{"id": "reach", "label": "Reach the provider", "status": "ok", "detail": ""},
                 {"id": "answer", "label": "Get an answer", "status": "ok", "detail": ""}]
        job = self.s.jobs.start(jobs_mod.Job(
            0.8, {"steps": steps, "summary": "All checks passed."},
            details=lambda p: {"steps": steps[:1] if p < 0.5 else steps}))
        return {"status": "running", "job_id": job.id, "progress": 0}

    def recording_status(self, c):
        since = _int_param(c["query"], "since_ev", 0, 0, 2 ** 31)
        status = copy.deepcopy(self.s.recording)
        if since:
            status.pop("lines", None)
        return status

    def recording_devices(self, c):
        return {"devices": copy.deepcopy(self.s.devices)}

    def engine_status(self, c):
        return copy.deepcopy(self.s.engine)

    def tasks_list(self, c):
        wanted = c["query"].get("status", [None])[0]
        if wanted == "rejected":
            tasks = [t for t in self.s.tasks if t["status"] == "rejected"]
        else:
            tasks = [t for t in self.s.tasks if t["status"] != "rejected"]
        return {"tasks": copy.deepcopy(tasks)}

    def task_status(self, c):
        b = _require_object(c["body"])
        status = _text(b, "status")
        if status not in ("pending", "approved", "executed", "failed", "rejected"):
            raise ApiError(422, "unknown status")
        for t in self.s.tasks:
            if t["id"] == c["params"]["task_id"]:
                t["status"] = status
                return {"ok": True}
        raise ApiError(404, "no such task")

    def sessions_backup(self, c):
        b = _require_object(c["body"])
        path = _text(b, "path")
        if not path.strip():
            raise ApiError(422, "path must not be empty")
        result = {"sessions": 3, "skipped": 0 if c["params"]["kind"] == "export" else 1,
                  "path": path}
        job = self.s.jobs.start(jobs_mod.Job(1.5, result))
        return {"status": "running", "job_id": job.id, "progress": 0}

    def diarization_download(self, c):
        job = self.s.jobs.start(jobs_mod.Job(2.0, {"ok": True}))
        return {"status": "running", "job_id": job.id, "progress": 0}
