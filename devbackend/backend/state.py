"""Everything the stand-in backend knows, seeded by the area modules. One lock guards it all."""
import json
import os
import threading
import time

from . import jobs as jobs_mod
from .common import now_ts

FEED_MAX = 5000


class State:
    def __init__(self, data_dir, log_dir=None):
        self.lock = threading.Lock()
        self.data_dir = data_dir
        self.log_dir = log_dir
        self.jobs = jobs_mod.Jobs()
        self.started = time.monotonic()
        self.feed = []
        # Configuration groups ("/config/{group}", GET and PUT), filled by the
        # areas' seeds; a group may have a check that cleans a PUT body.
        self.config = {}
        self.config_checks = {}
        # A group whose GET answer is computed (e.g. the LLM key state) has a view here.
        self.config_views = {}

    def start_job(self, duration, result=None, details=None):
        """Starts a job and gives the first answer of its POST."""
        job = self.jobs.start(jobs_mod.Job(duration, result, details=details))
        return {"status": "running", "job_id": job.id, "progress": 0}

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
