"""Sessions: the archive export and import (jobs)."""
from ..common import ApiError, require_object, text


def routes(r, s):
    def sessions_backup(c):
        b = require_object(c["body"])
        path = text(b, "path")
        if not path.strip():
            raise ApiError(422, "path must not be empty")
        result = {"sessions": 3, "skipped": 0 if c["params"]["kind"] == "export" else 1,
                  "path": path}
        return s.start_job(1.5, result)

    r("POST", r"/sessions/(?P<kind>export|import)", sessions_backup)
