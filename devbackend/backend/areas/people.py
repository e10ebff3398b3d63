"""People: the voice profiles the backend recognises; rename, merge, forget."""
from ..common import ApiError, require_object, text


def seed(s):
    s.people = [
        {"id": "p-1", "name": "Priya", "samples": 4},
        {"id": "p-2", "name": "Sam", "samples": 1},
        {"id": "p-3", "name": "Sam K.", "samples": 2},
    ]


def _person(s, pid):
    for p in s.people:
        if p["id"] == pid:
            return p
    raise ApiError(404, "no such person")


def routes(r, s):
    def people_list(c):
        return {"people": [dict(p) for p in s.people]}

    def rename(c):
        name = text(require_object(c["body"]), "name").strip()
        if not name:
            raise ApiError(422, "name must not be empty")
        _person(s, c["params"]["pid"])["name"] = name
        return {"ok": True}

    def merge(c):
        b = require_object(c["body"])
        keep, drop = _person(s, text(b, "keep_id")), _person(s, text(b, "drop_id"))
        if keep is drop:
            raise ApiError(422, "cannot merge a person into itself")
        keep["samples"] += drop["samples"]
        s.people.remove(drop)
        return {"ok": True}

    def forget(c):
        s.people.remove(_person(s, c["params"]["pid"]))
        return {"ok": True}

    r("GET", r"/people", people_list)
    r("POST", r"/people/merge", merge)
    r("POST", r"/people/(?P<pid>[^/]+)/rename", rename)
    r("DELETE", r"/people/(?P<pid>[^/]+)", forget)
