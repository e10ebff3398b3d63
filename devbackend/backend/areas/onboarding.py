"""First-run setup: whether it is done."""


def seed(s):
    s.config["onboarding"] = {"completed": True}


def routes(r, s):
    def complete(c):
        s.config["onboarding"]["completed"] = True
        return {"ok": True}

    r("POST", r"/config/onboarding/complete", complete)
