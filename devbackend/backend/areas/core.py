"""Health and the job protocol: POST answers "running" with a job id, GET /jobs/{id} polls."""
import os

from .. import jobs as jobs_mod
from ..common import ApiError, require_object, text


def routes(r, s):
    def health(c):
        if os.environ.get("VELMAR_DEVBACKEND_UNHEALTHY") == "1":
            return 503, {"ok": False, "detail": "warming up"}
        return {"ok": True}

    def job_status(c):
        job = s.jobs.get(c["params"]["job_id"])
        if job is None:
            raise ApiError(404, "no such job")
        return job.answer()

    def dev_job(c):
        """A job whose course the caller chooses (tests of the job runner)."""
        b = require_object(c["body"])
        duration = b.get("duration_ms", 1000)
        if not isinstance(duration, (int, float)) or isinstance(duration, bool) \
                or not 0 <= duration <= 600000:
            raise ApiError(422, "duration_ms must be a number from 0 to 600000")
        error = text(b, "error", None, allow_none=True)
        code = text(b, "code", None, allow_none=True)
        result = b.get("result", {"ok": True})
        if not isinstance(result, dict):
            raise ApiError(422, "result must be a JSON object")
        first = text(b, "first", "running")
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
        job = s.jobs.start(jobs_mod.Job(duration / 1000.0, result, error, code))
        if b.get("forget") is True:
            s.jobs.forget(job.id)
        return {"status": "running", "job_id": job.id, "progress": 0}

    r("GET", r"/health", health)
    r("GET", r"/jobs/(?P<job_id>[^/]+)", job_status)
    r("POST", r"/dev/jobs", dev_job)
