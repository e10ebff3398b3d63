"""The AI provider: its configuration group with profiles, API keys (never echoed), model lists
per provider with reasoning data, the quick test, the step-by-step check and the official clients."""
import time

from ..common import ApiError, require_object, text

MODELS = {
    "codex": ["default", "gpt-5-codex", "gpt-5"],
    "claude_cli": ["sonnet", "opus", "haiku"],
    "anthropic": ["claude-sonnet-4-6", "claude-opus-4-1", "claude-haiku-4-5"],
    "openai": ["gpt-4o-mini", "gpt-4o", "o3-mini"],
    "ollama": ["llama3.1", "qwen2.5:7b"],
    "openai_compatible": ["qwen3-8b", "gpt-oss-20b", "mistral-small"],
}
# What an OpenAI-compatible server reports of each model's thinking.
REASONING = {
    "qwen3-8b": {"default": "on", "can_disable": True},
    "gpt-oss-20b": {"default": "medium", "can_disable": False},
    "mistral-small": {"default": "off", "can_disable": False},
}
KEY_PROVIDERS = ("anthropic", "openai", "openai_compatible")


def seed(s):
    s.config["llm"] = {"provider": "codex", "model": "default", "base_url": None,
                       "api_key_env": "", "engine_context_length": 8192,
                       "disable_thinking": False, "managed_local": False, "profiles": {},
                       "api_key_present": None, "api_key_source": None,
                       "key_storage_backend": "keyring"}
    s.llm_keys = {}
    s.clients = {"codex": {"installed": True, "authenticated": False, "version": "0.40.0",
                           "latest_version": "0.41.0", "checked_at": 0, "auto_update": False},
                 "claude_cli": {"installed": False, "authenticated": False, "version": None,
                                "latest_version": None, "checked_at": 0, "auto_update": False}}

    def check_llm(body):
        # The key state is the backend's to say, never written by the page.
        for key in ("api_key_present", "api_key_source", "key_storage_backend"):
            body.pop(key, None)
        if "profiles" in body and not isinstance(body["profiles"], dict):
            raise ApiError(422, "profiles must be an object")
        return body

    s.config_checks["llm"] = check_llm


def routes(r, s):
    def llm_get(c):
        cfg = dict(s.config["llm"])
        provider = cfg.get("provider")
        if provider in s.llm_keys:
            cfg["api_key_present"], cfg["api_key_source"] = True, "keychain"
        elif provider in KEY_PROVIDERS:
            cfg["api_key_present"], cfg["api_key_source"] = False, None
        return cfg

    def key_put(c):
        b = require_object(c["body"])
        provider, key = text(b, "provider"), text(b, "api_key")
        if not key.strip():
            raise ApiError(422, "api_key must not be empty")
        s.llm_keys[provider] = key
        s.event("info", "llm_key_saved", {"provider": provider})
        return {"ok": True}

    def key_delete(c):
        provider = c["query"].get("provider", [""])[0]
        s.llm_keys.pop(provider, None)
        return {"ok": True}

    def models(c):
        b = require_object(c["body"])
        provider = text(b, "provider", "")
        base = b.get("base_url")
        if provider == "openai_compatible" and not base:
            return {"ok": False, "models": [], "error": "base_url is required"}
        if provider in ("anthropic", "openai") and provider not in s.llm_keys:
            return {"ok": False, "models": [], "error": "no API key"}
        if isinstance(base, str) and "slow" in base:
            s.lock.release()  # answer late without holding everyone else up
            try:
                time.sleep(1.5)
            finally:
                s.lock.acquire()
        names = MODELS.get(provider, [])
        reasoning = {m: REASONING[m] for m in names if m in REASONING}
        return {"ok": bool(names), "models": names, "reasoning": reasoning, "error": None}

    def test(c):
        model = s.config["llm"].get("model") or ""
        if "broken" in model:
            return {"ok": False, "error": "model %s did not answer" % model, "ms": None}
        return {"ok": True, "error": None, "ms": 120}

    def check(c):
        model = s.config["llm"].get("model") or ""
        ok = "broken" not in model
        steps = [{"id": "reach", "label": "Reach the provider", "status": "passed",
                  "detail": "Connected."},
                 {"id": "answer", "label": "Get an answer", "status": "passed" if ok else "failed",
                  "detail": "Answered in 120 ms." if ok else "No answer."}]
        running = [dict(steps[0]), dict(steps[1], status="running", detail="")]
        waiting = [dict(steps[0], status="running", detail=""),
                   dict(steps[1], status="waiting", detail="")]
        summary = "All checks passed." if ok else "The model did not answer."
        return s.start_job(1.2, {"steps": steps, "summary": summary},
                           details=lambda p: {"steps": waiting if p < 0.5 else running})

    def client(c):
        p = s.clients.get(c["params"]["p"])
        if p is None:
            raise ApiError(404, "unknown client")
        return p

    def client_state(c):
        p = client(c)
        return {"installed": p["installed"], "authenticated": p["authenticated"]}

    def updates(p, message=None):
        return {"version": p["version"], "latest_version": p["latest_version"],
                "update_available": bool(p["version"] and p["latest_version"]
                                         and p["version"] != p["latest_version"]),
                "checked_at": p["checked_at"], "error": None, "message": message,
                "auto_update": p["auto_update"]}

    def updates_get(c):
        return updates(client(c))

    def updates_put(c):
        p = client(c)
        b = require_object(c["body"])
        if not isinstance(b.get("auto_update"), bool):
            raise ApiError(422, "auto_update must be a boolean")
        p["auto_update"] = b["auto_update"]
        return updates(p)

    def action(c):
        p = client(c)
        act = c["params"]["action"]
        if act == "install":
            p.update(installed=True, version="1.0.0", latest_version="1.0.0")
            return s.start_job(0.6, {"message": "Installed."})
        if act == "login":
            p["authenticated"] = True
            return s.start_job(0.6, {"message": "Signed in."})
        if act == "logout":
            p["authenticated"] = False
            return s.start_job(0.3, {"message": "Signed out."})
        if act == "check-update":
            p["checked_at"] = time.time()
            return s.start_job(0.3, updates(p))
        if act == "update":
            p["version"] = p["latest_version"]
            return s.start_job(0.6, {"message": "Updated."})
        raise ApiError(404, "unknown action")

    s.config_views["llm"] = llm_get
    r("PUT", r"/config/llm/key", key_put)
    r("DELETE", r"/config/llm/key", key_delete)
    r("POST", r"/config/llm/models", models)
    r("POST", r"/config/llm/test", test)
    r("POST", r"/config/llm/check", check)
    r("GET", r"/config/llm/client/(?P<p>[a-z_]+)", client_state)
    r("GET", r"/config/llm/client/(?P<p>[a-z_]+)/updates", updates_get)
    r("PUT", r"/config/llm/client/(?P<p>[a-z_]+)/updates", updates_put)
    r("POST", r"/config/llm/client/(?P<p>[a-z_]+)/cancel-login", lambda c: {"ok": True})
    r("POST", r"/config/llm/client/(?P<p>[a-z_]+)/(?P<action>[a-z-]+)", action)
