"""First-run setup: whether it is done. VELMAR_DEVBACKEND_ONBOARDING=pending starts a first run."""
import os


def seed(s):
    pending = os.environ.get("VELMAR_DEVBACKEND_ONBOARDING") == "pending"
    s.config["onboarding"] = {"completed": not pending}


def routes(r, s):
    def complete(c):
        s.config["onboarding"]["completed"] = True
        return {"ok": True}

    r("POST", r"/config/onboarding/complete", complete)
