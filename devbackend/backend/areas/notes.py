"""Captured notes: the list, deleting one, deleting all."""
from ..common import ApiError


def seed(s):
    s.notes = [
        {"id": "n-1", "label": "Follow-up", "category": "follow-up", "at": "10:02",
         "text": "Check the vendor contract before Friday.", "raw": False},
        {"id": "n-2", "label": None, "category": "idea", "at": "10:14",
         "text": "Maybe a shared calendar for on-call?", "raw": False},
        {"id": "n-3", "label": None, "category": None, "at": "10:31",
         "text": "so the <b>numbers</b> for March are up", "raw": True},
    ]


def routes(r, s):
    def notes_list(c):
        return {"notes": [dict(n) for n in s.notes]}

    def note_delete(c):
        before = len(s.notes)
        s.notes = [n for n in s.notes if n["id"] != c["params"]["note_id"]]
        if len(s.notes) == before:
            raise ApiError(404, "no such note")
        return {"ok": True}

    def notes_clear(c):
        s.notes = []
        return {"ok": True}

    r("GET", r"/notes", notes_list)
    r("DELETE", r"/notes", notes_clear)
    r("DELETE", r"/notes/(?P<note_id>[^/]+)", note_delete)
