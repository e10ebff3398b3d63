"""The route table: every area module's paths, answered from in-memory seed data.

The areas live in `areas/` (one module per area of the UI, listed in
`areas.AREAS`); this module only matches a request to its handler.
"""
import os
import re
import urllib.parse

from .areas import AREAS
from .common import ApiError
from .state import State

__all__ = ["Api", "ApiError", "State", "new_state"]


def new_state(data_dir, log_dir=None):
    """A State with every area's seed data in it."""
    s = State(data_dir, log_dir)
    for area in AREAS:
        if hasattr(area, "seed"):
            area.seed(s)
    s.event("info", "backend_started", {"pid": os.getpid()})
    return s


class Api:
    def __init__(self, state):
        self.s = state
        self.routes = []
        for area in AREAS:
            if hasattr(area, "routes"):
                area.routes(self.route, state)

    def route(self, method, pattern, handler):
        # Two areas answering one path would hide each other: the first one
        # registered wins silently, so a second registration is a fault.
        if any(m == method and p.pattern == pattern + r"\Z" for m, p, _ in self.routes):
            raise ValueError(f"{method} {pattern} is registered twice")
        self.routes.append((method, re.compile(pattern + r"\Z"), handler))

    def handle(self, method, path, query, body, applied=None):
        """Returns (status, JSON value or None). `applied()` is called while the
        handler holds the state's lock (the race tests learn the order in which
        changes were applied)."""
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
                if applied:
                    applied()
                result = handler(ctx)
            if isinstance(result, tuple):
                return result
            return 200, result
        if allowed:
            raise ApiError(405, "Method Not Allowed")
        raise ApiError(404, "Not Found")
