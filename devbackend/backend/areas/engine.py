"""The local engine as the backend sees it: status, install, model pulls with progress
(one at a time: a second pull is refused with 409), search, select, delete.

Models whose name holds "lost" never report their pull (500 on every status read);
"broken" ones fail. POST /dev/engine sets the state for tests."""
import copy
import time

from ..common import ApiError, require_object, text
from ..jobs import elapsed

INSTALL_S = 1.2
PULL_S = 2.0
CATALOGUE = [
    {"id": "bartowski/Mistral-7B-Instruct-GGUF", "pull": "hf.co/bartowski/Mistral-7B-Instruct-GGUF",
     "downloads": 120000},
    {"id": "TheBloke/phi-2-GGUF", "pull": "hf.co/TheBloke/phi-2-GGUF", "downloads": 54000},
    {"id": "google/gemma-2-2b-it-GGUF", "pull": "hf.co/google/gemma-2-2b-it-GGUF",
     "downloads": None},
]


def tagged(model):
    return model if ":" in model else model + ":latest"


def seed(s):
    s.engine = {"running": False, "installed": False, "models": [], "active_model": None}
    s.install = None
    s.pull = None


def routes(r, s):
    def status(c):
        return copy.deepcopy(s.engine)

    def install(c):
        if s.engine["installed"]:
            return {"ok": True}
        s.install = time.monotonic()
        return {"ok": True}

    def install_status(c):
        if s.install is None:
            return {"percent": 100 if s.engine["installed"] else None, "error": None,
                    "done": s.engine["installed"], "installed": s.engine["installed"]}
        p = elapsed(s.install, INSTALL_S)
        if p >= 1.0:
            s.engine.update(installed=True, running=True)
            s.install = None
        return {"percent": round(p * 100), "error": None, "done": p >= 1.0,
                "installed": s.engine["installed"]}

    def pull(c):
        model = text(require_object(c["body"]), "model").strip()
        if not model:
            raise ApiError(422, "model must not be empty")
        if not s.engine["running"]:
            raise ApiError(503, "the local engine isn't running")
        if s.pull and not s.pull["done"]:
            raise ApiError(409, "a pull is already in progress")
        s.pull = {"model": model, "started": time.monotonic(), "done": False,
                  "cancelled": False, "error": None}
        return {"ok": True}

    def pull_status(c):
        p = s.pull
        if p is None:
            return {"percent": None, "status": None, "error": None, "done": True,
                    "cancelled": False}
        if "lost" in p["model"]:
            raise ApiError(500, "pull state unavailable")
        frac = elapsed(p["started"], PULL_S)
        if not p["done"] and frac >= 1.0:
            p["done"] = True
            if "broken" in p["model"]:
                p["error"] = "manifest for %s not found" % p["model"]
            elif tagged(p["model"]) not in s.engine["models"]:
                s.engine["models"].append(tagged(p["model"]))
        if p["done"]:
            return {"percent": 100, "status": "error" if p["error"] else "success",
                    "error": p["error"], "done": True, "cancelled": p["cancelled"]}
        return {"percent": round(frac * 100) if frac > 0.2 else None,
                "status": "pulling manifest" if frac <= 0.2 else "downloading",
                "error": None, "done": False, "cancelled": False}

    def pull_cancel(c):
        if s.pull and not s.pull["done"]:
            s.pull.update(done=True, cancelled=True)
        return {"ok": True}

    def installed(c):
        """The installed model the body names, with its tag; 404 for any other."""
        model = text(require_object(c["body"]), "model")
        if tagged(model) not in s.engine["models"]:
            raise ApiError(404, "model %s is not installed" % model)
        return tagged(model)

    def select(c):
        s.engine["active_model"] = installed(c)
        return {"ok": True}

    def delete(c):
        model = installed(c)
        s.engine["models"].remove(model)
        if s.engine["active_model"] == model:
            s.engine["active_model"] = None
        return {"ok": True}

    def search(c):
        q = c["query"].get("q", [""])[0].strip().lower()
        if q == "fail":
            return {"ok": False, "results": [], "error": "the model hub did not answer"}
        return {"ok": True, "results": [m for m in CATALOGUE if q in m["id"].lower()],
                "error": None}

    def dev_engine(c):
        b = require_object(c["body"])
        for key in ("running", "installed", "models", "active_model"):
            if key in b:
                s.engine[key] = b[key]
        return copy.deepcopy(s.engine)

    r("GET", r"/engine/status", status)
    r("POST", r"/engine/install", install)
    r("GET", r"/engine/install/status", install_status)
    r("POST", r"/engine/pull", pull)
    r("GET", r"/engine/pull/status", pull_status)
    r("POST", r"/engine/pull/cancel", pull_cancel)
    r("POST", r"/engine/select-model", select)
    r("POST", r"/engine/delete-model", delete)
    r("GET", r"/engine/search", search)
    r("POST", r"/engine/warm", lambda c: {"ok": True})
    r("GET", r"/engine/recommend",
      lambda c: {"recommended": "llama3.2:3b", "ram_bytes": 16 * 1024 ** 3})
    r("POST", r"/dev/engine", dev_engine)
