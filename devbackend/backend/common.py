"""What every area module shares: the error answer and the checks of bodies and queries."""
import datetime
import json


class ApiError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


class Encoded:
    """An answer already in its JSON bytes, sent as they are."""

    def __init__(self, value):
        self.data = json.dumps(value).encode("utf-8")


def now_ts():
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def require_object(body):
    if body is None:
        return {}
    if not isinstance(body, dict):
        raise ApiError(422, "body must be a JSON object")
    return body


def boolean(body, key, default=None):
    value = body.get(key, default)
    if not isinstance(value, bool):
        raise ApiError(422, "%s must be a boolean" % key)
    return value


def text(body, key, default=None, allow_none=False):
    value = body.get(key, default)
    if value is None and allow_none:
        return None
    if not isinstance(value, str):
        raise ApiError(422, "%s must be text" % key)
    return value


def int_param(query, key, default, lo, hi):
    raw = query.get(key, [None])[0]
    if raw is None or raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ApiError(422, "%s must be an integer" % key) from None
    return max(lo, min(hi, value))
