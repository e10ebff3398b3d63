"""Long operations as jobs: POST answers "running" with a job id, GET /jobs/{id} polls."""
import secrets
import threading
import time


def elapsed(started, duration, now=None):
    """How far along, from 0 to 1, an operation is that began at `started` (monotonic time)
    and takes `duration` seconds; one that takes no time is done."""
    now = time.monotonic() if now is None else now
    if duration <= 0:
        return 1.0
    return min(1.0, (now - started) / duration)


class Job:
    def __init__(self, duration, result=None, error=None, code=None, details=None):
        self.id = secrets.token_hex(8)
        self.started = time.monotonic()
        self.duration = max(0.0, float(duration))
        self.result = dict(result or {})
        self.error = error
        self.code = code
        self.details = details

    def progress(self, now):
        return elapsed(self.started, self.duration, now)

    def answer(self, now=None):
        now = time.monotonic() if now is None else now
        p = self.progress(now)
        if p < 1.0:
            body = {"status": "running", "job_id": self.id, "progress": min(round(p, 3), 0.999)}
            if self.details is not None:
                body["details"] = self.details(p)
            return body
        if self.error is not None or self.code is not None:
            body = {"status": "error", "job_id": self.id}
            if self.error is not None:
                body["error"] = self.error
            if self.code is not None:
                body["code"] = self.code
            return body
        body = {"status": "done", "job_id": self.id}
        body.update(self.result)
        return body


class Jobs:
    """Every job of this run, by id. Finished jobs stay readable."""

    def __init__(self, limit=500):
        self._jobs = {}
        self._order = []
        self._limit = limit
        self._lock = threading.Lock()

    def start(self, job):
        with self._lock:
            self._jobs[job.id] = job
            self._order.append(job.id)
            while len(self._order) > self._limit:
                self._jobs.pop(self._order.pop(0), None)
        return job

    def get(self, job_id):
        with self._lock:
            return self._jobs.get(job_id)

    def forget(self, job_id):
        with self._lock:
            self._jobs.pop(job_id, None)
