"""Integrations and the digest: providers, connected accounts with their health, syncing
(which "finishes" a moment later), granting access (the browser wait), sources of the local
mail app, the Microsoft sign-in settings, the synced items, briefings and questions (jobs)."""
import copy
import itertools
import time

from ..common import ApiError, int_param, require_object, text

PROVIDERS = [
    {"provider": "google", "label": "Google", "capabilities": ["email", "calendar"]},
    {"provider": "msgraph", "label": "Microsoft 365", "capabilities":
     ["email", "calendar", "messages"]},
    {"provider": "local_outlook", "label": "Mail & Calendar on this computer",
     "capabilities": ["email", "calendar"]},
    {"provider": "github", "label": "GitHub", "capabilities": ["issues"]},
]
SYNC_SECONDS = 1.0
AUTH_SECONDS = 1.0


def _health(caps, status, at, detail=""):
    return {"status": status, "detail": detail,
            "capabilities": {c: {"status": status if status != "needs_auth" else "unchecked",
                                 "last_error": None, "last_sync_at": at} for c in caps}}


def seed(s):
    now = time.time()
    s.integrations = [
        {"instance_id": "int-mail", "provider": "local_outlook", "display_name": "Work mail",
         "sync_interval_min": 15, "capabilities": ["email", "calendar"], "paused": False,
         "config": {"mail_app": "Mail", "exclude_senders": ["noreply@"], "calendars":
                    [{"account": "Work", "name": "Team"}]},
         "health": _health(["email", "calendar"], "ok", now - 600)},
        {"instance_id": "int-teams", "provider": "msgraph", "display_name": "Teams",
         "sync_interval_min": 10, "capabilities": ["messages"], "paused": False,
         "config": {}, "health": _health(["messages"], "needs_auth", None,
                                         "Sign in to Microsoft to continue")},
    ]
    s.integrations[0]["health"]["capabilities"]["calendar"].update(
        {"status": "error", "last_error": "calendar store locked"})
    s.integration_ids = itertools.count(1)
    s.sync_due = {}
    s.auth_due = {}
    s.provider_auth = {"msgraph": {"client_id": "", "tenant": "common"}}
    s.items = [
        {"item_id": "i-1", "capability": "email", "subject": "Budget sign-off", "author":
         "Priya", "ts": now - 1800, "summary": "Priya needs the **final** budget by Friday.",
         "tasks": [{"id": "x1", "status": "pending", "task": "Send the budget"}],
         "url": "https://mail.example.com/m/1"},
        {"item_id": "i-2", "capability": "calendar", "subject": "", "author": "Sam",
         "ts": now - 3 * 3600, "preview": "Tomorrow 10:00–10:30", "tasks": [],
         "url": "javascript:alert(1)"},
        {"item_id": "i-3", "capability": "messages", "subject": "Release thread",
         "author": "#releases", "ts": now - 2 * 86400, "summary": "The release moved to Monday.",
         "tasks": [], "url": "message:%3Cabc%40example.com%3E"},
    ]
    s.briefings = [{"id": "b-1", "created_at": now - 86400,
                    "body": "## Yesterday\n- Two threads need replies."}]
    s.last_ask = None


def _settle(s, i):
    """Applies a sync or a sign-in whose moment has come."""
    now = time.time()
    iid = i["instance_id"]
    due = s.sync_due.get(iid)
    if due is not None and now >= due:
        del s.sync_due[iid]
        for c in i["capabilities"]:
            i["health"]["capabilities"].setdefault(c, {"status": "ok", "last_error": None})
            i["health"]["capabilities"][c]["last_sync_at"] = now
    due = s.auth_due.get(iid)
    if due is not None and now >= due:
        del s.auth_due[iid]
        i["health"]["status"] = "ok"
        i["health"]["detail"] = ""
        for c in i["health"]["capabilities"].values():
            c["status"] = "ok"


def _find(s, iid):
    for i in s.integrations:
        if i["instance_id"] == iid:
            _settle(s, i)
            return i
    raise ApiError(404, "no such integration")


def _caps(b, provider):
    caps = b.get("capabilities")
    if not isinstance(caps, list) or not all(isinstance(c, str) for c in caps):
        raise ApiError(422, "capabilities must be a list of names")
    unknown = [c for c in caps if c not in provider["capabilities"]]
    if unknown:
        raise ApiError(422, "unknown capability: " + ", ".join(unknown))
    if not caps:
        raise ApiError(422, "choose at least one capability")
    return caps


def routes(r, s):
    def listing(c):
        for i in s.integrations:
            _settle(s, i)
        return {"integrations": copy.deepcopy(s.integrations)}

    def providers(c):
        return {"providers": copy.deepcopy(PROVIDERS)}

    def create(c):
        b = require_object(c["body"])
        pid = text(b, "provider")
        provider = next((p for p in PROVIDERS if p["provider"] == pid), None)
        if provider is None:
            raise ApiError(422, "unknown provider")
        caps = _caps(b, provider)
        i = {"instance_id": "int-new-%d" % next(s.integration_ids), "provider": pid,
             "display_name": text(b, "display_name", pid).strip() or pid,
             "sync_interval_min": 10, "capabilities": caps, "paused": False, "config": {},
             "health": _health(caps, "needs_auth" if pid != "local_outlook" else "unchecked",
                               None, "Grant access to start syncing" if pid != "local_outlook"
                               else "")}
        s.integrations.append(i)
        return copy.deepcopy(i)

    def one(c):
        return copy.deepcopy(_find(s, c["params"]["iid"]))

    def patch(c):
        b = require_object(c["body"])
        i = _find(s, c["params"]["iid"])
        provider = next(p for p in PROVIDERS if p["provider"] == i["provider"])
        if "display_name" in b:
            i["display_name"] = text(b, "display_name")
        if "sync_interval_min" in b:
            n = b["sync_interval_min"]
            if not isinstance(n, (int, float)) or isinstance(n, bool) or n <= 0:
                raise ApiError(422, "sync_interval_min must be a positive number")
            i["sync_interval_min"] = n
        if "capabilities" in b:
            i["capabilities"] = _caps(b, provider)
        if "config" in b:
            if not isinstance(b["config"], dict):
                raise ApiError(422, "config must be a JSON object")
            i["config"] = b["config"]
        return copy.deepcopy(i)

    def pause(paused):
        def handler(c):
            i = _find(s, c["params"]["iid"])
            i["paused"] = paused
            return copy.deepcopy(i)
        return handler

    def remove(c):
        s.integrations.remove(_find(s, c["params"]["iid"]))
        return {"ok": True}

    def sync_all(c):
        started = 0
        for i in s.integrations:
            if not i["paused"] and i["health"]["status"] != "needs_auth":
                s.sync_due[i["instance_id"]] = time.time() + SYNC_SECONDS
                started += 1
        return {"count": started}

    def sync_one(c):
        i = _find(s, c["params"]["iid"])
        s.sync_due[i["instance_id"]] = time.time() + SYNC_SECONDS
        return {"ok": True}

    def auth(c):
        i = _find(s, c["params"]["iid"])
        if i["health"]["status"] != "needs_auth":
            return {"authorize_url": None, "needs_user_action": False}
        s.auth_due[i["instance_id"]] = time.time() + AUTH_SECONDS
        return {"authorize_url": "https://login.example.com/authorize?i=" + i["instance_id"],
                "needs_user_action": True}

    def sources(c):
        i = _find(s, c["params"]["iid"])
        if i["provider"] != "local_outlook":
            return {"accounts": [], "calendars": []}
        return {"accounts": ["Work", "Personal"],
                "calendars": [{"account": "Work", "name": "Calendar"},
                              {"account": "Work", "name": "Team"},
                              {"account": None, "name": "Holidays"}]}

    def provider_auth_get(c):
        return {"provider_auth": copy.deepcopy(s.provider_auth)}

    def provider_auth_put(c):
        b = require_object(c["body"])
        if text(b, "provider") != "msgraph":
            raise ApiError(422, "unknown provider")
        s.provider_auth["msgraph"] = {"client_id": text(b, "client_id").strip(),
                                      "tenant": text(b, "tenant").strip() or "common"}
        return {"ok": True}

    def items(c):
        cap = c["query"].get("capability", [""])[0]
        limit = int_param(c["query"], "limit", 100, 1, 500)
        listed = [x for x in s.items if not cap or x["capability"] == cap]
        return {"items": copy.deepcopy(listed[:limit])}

    def briefings(c):
        return {"briefings": copy.deepcopy(list(reversed(s.briefings)))}

    def digest(c):
        period = text(require_object(c["body"]), "period")
        if period not in ("today", "yesterday", "week"):
            raise ApiError(422, "period must be today, yesterday or week")
        names = {"today": "Today", "yesterday": "Yesterday", "week": "This week"}
        body = "## %s\n- **Budget sign-off** needs a reply.\n- One meeting tomorrow." % names[period]
        s.briefings.append({"id": "b-%d" % (len(s.briefings) + 1), "created_at": time.time(),
                            "body": body})
        return s.start_job(0.5, {"digest": body, "item_count": len(s.items)})

    def ask(c):
        b = require_object(c["body"])
        question, period = text(b, "question"), text(b, "period")
        if not question.strip():
            raise ApiError(422, "question must not be empty")
        s.last_ask = {"question": question, "period": period}
        return s.start_job(0.5, {"answer": "You owe **Priya** a reply about the budget (%s)."
                                 % period})

    def last_ask(c):
        return {"last": s.last_ask}

    r("GET", r"/integrations", listing)
    r("POST", r"/integrations", create)
    r("GET", r"/integrations/providers", providers)
    r("GET", r"/integrations/items", items)
    r("GET", r"/integrations/briefings", briefings)
    r("POST", r"/integrations/digest", digest)
    r("POST", r"/integrations/ask", ask)
    r("GET", r"/dev/last-ask", last_ask)
    r("GET", r"/integrations/(?P<iid>[^/]+)", one)
    r("PATCH", r"/integrations/(?P<iid>[^/]+)", patch)
    r("DELETE", r"/integrations/(?P<iid>[^/]+)", remove)
    r("POST", r"/integrations/(?P<iid>[^/]+)/pause", pause(True))
    r("POST", r"/integrations/(?P<iid>[^/]+)/resume", pause(False))
    r("POST", r"/integrations/(?P<iid>[^/]+)/auth", auth)
    r("GET", r"/integrations/(?P<iid>[^/]+)/sources", sources)
    r("POST", r"/sync", sync_all)
    r("POST", r"/sync/(?P<iid>[^/]+)", sync_one)
    r("GET", r"/config/provider-auth", provider_auth_get)
    r("PUT", r"/config/provider-auth", provider_auth_put)
