"""The AI provider: its configuration group, the quick test and the step-by-step check (a job)."""


def seed(s):
    s.config["llm"] = {"provider": "codex", "model": "default", "base_url": None,
                       "api_key_env": "", "engine_context_length": 8192,
                       "disable_thinking": False, "managed_local": False, "profiles": {},
                       "api_key_present": None, "api_key_source": None,
                       "key_storage_backend": "keyring"}


def routes(r, s):
    def llm_check(c):
        steps = [{"id": "reach", "label": "Reach the provider", "status": "ok", "detail": ""},
                 {"id": "answer", "label": "Get an answer", "status": "ok", "detail": ""}]
        return s.start_job(0.8, {"steps": steps, "summary": "All checks passed."},
                           details=lambda p: {"steps": steps[:1] if p < 0.5 else steps})

    r("POST", r"/config/llm/test", lambda c: {"ok": True, "error": None, "ms": 120})
    r("POST", r"/config/llm/check", llm_check)
