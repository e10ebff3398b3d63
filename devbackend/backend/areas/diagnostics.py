"""Diagnostics: the UI's log sink, the feed of recent events, the log bundle, the verbose session."""
import datetime
import json
import os
import tempfile
import zipfile

from ..common import ApiError, boolean, int_param, now_ts, require_object
from ..state import FEED_MAX

LEVELS = {"debug": 10, "info": 20, "warn": 30, "warning": 30, "error": 40}


def seed(s):
    s.frontend_entries = []
    s.config["diagnostics"] = {"usage_stats_enabled": False, "crash_prompt_enabled": True,
                               "verbose": False, "retention_days": 14, "consented_at": None,
                               "logs_dir": os.path.join(s.data_dir, "logs")}
    s.config_checks["diagnostics"] = lambda b: _diagnostics_put(s, b)


def _diagnostics_put(s, b):
    out = {}
    for key in ("usage_stats_enabled", "crash_prompt_enabled", "verbose"):
        if key in b:
            out[key] = boolean(b, key)
    if "retention_days" in b:
        days = b["retention_days"]
        if isinstance(days, bool) or not isinstance(days, (int, float)) \
                or not 1 <= days <= 365:
            raise ApiError(422, "retention_days must be a number from 1 to 365")
        out["retention_days"] = int(days)
    cfg = s.config["diagnostics"]
    if out.get("usage_stats_enabled") and not cfg.get("usage_stats_enabled"):
        out["consented_at"] = now_ts()
    elif out.get("usage_stats_enabled") is False:
        out["consented_at"] = None
    return out


def routes(r, s):
    def diagnostics_log(c):
        b = require_object(c["body"])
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
            entry = s.event(level, event, fields, source="frontend")
            s.frontend_entries.append(entry)
        del s.frontend_entries[:-FEED_MAX]
        return {"ok": True, "stored": len(stored)}

    def diagnostics_logs(c):
        q = c["query"]
        limit = int_param(q, "limit", 300, 1, 2000)
        level = q.get("level", [""])[0]
        source = q.get("source", [""])[0]
        text = q.get("q", [""])[0].strip().lower()
        if level and level not in LEVELS:
            raise ApiError(422, "unknown level")
        entries = s.feed + s.shell_events(2000)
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

    def diagnostics_export(c):
        if os.environ.get("VELMAR_DEVBACKEND_EXPORT_FAILS") == "1":
            raise ApiError(500, "export failed")
        out_dir = os.path.join(s.data_dir, "exports")
        os.makedirs(out_dir, exist_ok=True)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
        fd, path = tempfile.mkstemp(prefix="velmar-logs-%s-" % stamp, suffix=".zip",
                                    dir=out_dir)
        os.close(fd)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("events.jsonl",
                       "".join(json.dumps(e, sort_keys=True) + "\n" for e in s.feed))
            z.writestr("system.json", json.dumps({"app": "velmar-devbackend"}))
        s.event("info", "diagnostics_exported", {"path": path})
        return {"path": path}

    def verbose_session(c):
        b = require_object(c["body"])
        enabled = boolean(b, "enabled", False)
        s.event("info", "verbose_session", {"enabled": enabled})
        return {"ok": True, "enabled": enabled}


    r("POST", r"/diagnostics/log", diagnostics_log)
    r("GET", r"/diagnostics/logs", diagnostics_logs)
    r("POST", r"/diagnostics/export", diagnostics_export)
    r("POST", r"/diagnostics/verbose-session", verbose_session)
