"""The local engine as the backend sees it."""
import copy


def seed(s):
    s.engine = {"running": False, "installed": False, "models": [], "active_model": None}


def routes(r, s):
    r("GET", r"/engine/status", lambda c: copy.deepcopy(s.engine))
    r("GET", r"/engine/recommend",
      lambda c: {"recommended": "llama3.2:3b", "ram_bytes": 16 * 1024 ** 3})
