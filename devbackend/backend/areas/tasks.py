"""Tasks: the list (the trash with ?status=rejected), status changes, edits, deletion, the
execution of a task's tool on a (pretend) MCP server with dry run and live results, the
tool's input schema, drafted arguments, value lookups, and the sign-in a tool server may
need. Also the tags and the execution mode."""
import copy
import itertools
import os

from ..common import ApiError, require_object, text


def _seed_tasks():
    return [
        {"id": "t-101", "task": "Send the revised budget to Priya", "owner": "Sam",
         "context": "Budget review", "suggested_action": "Email the spreadsheet",
         "suggested_tool": "none", "status": "pending", "created_at": "2025-03-03T10:15:00Z",
         "excerpt": "Sam, can you send the revised budget to Priya by Friday?",
         "evidence": ["send the revised budget"], "link": "", "tags": ["follow-up"],
         "tool_arguments": {}, "tool_argument_labels": {}, "execution_result": None},
        {"id": "t-102", "task": "Open a ticket for the login timeout", "owner": "You",
         "context": "Stand-up", "suggested_action": "Create an issue",
         "suggested_tool": "create_issue", "status": "approved",
         "created_at": "2025-03-03T09:40:00Z",
         "excerpt": "The login page times out after thirty seconds on the VPN.",
         "evidence": ["login page times out"], "link": "https://example.com/meetings/42",
         "tags": ["blocker"],
         "tool_arguments": {"title": "Login timeout on VPN", "project": "PRJ-1",
                            "confidential": False},
         "tool_argument_labels": {}, "execution_result": None},
        {"id": "t-103", "task": "Book the room for the retro", "owner": None, "context": "",
         "suggested_action": "", "suggested_tool": "none", "status": "executed",
         "created_at": "2025-03-02T16:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": [], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": {"dry_run": True, "result": {"headline": "Room booked"}}},
        {"id": "t-104", "task": "Post the release notes", "owner": "You", "context": "",
         "suggested_action": "", "suggested_tool": "post_message", "status": "failed",
         "created_at": "2025-03-01T12:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": ["decision"], "tool_arguments": {"channel": "#releases"},
         "tool_argument_labels": {},
         "execution_result": {"error": "channel not found", "dry_run": False,
                              "needs_auth": False, "server_id": "chat"}},
        {"id": "t-105", "task": "Tell the team the demo moved to Thursday", "owner": "You",
         "context": "Planning", "suggested_action": "Post in the team channel",
         "suggested_tool": "post_message", "status": "approved",
         "created_at": "2025-03-03T11:00:00Z",
         "excerpt": "Let's move the demo (the big one) to Thursday.",
         "evidence": ["demo (the big one)"], "link": "", "tags": [],
         "tool_arguments": {"channel": "#team", "text": "The demo moved to Thursday."},
         "tool_argument_labels": {}, "execution_result": None},
        {"id": "t-106", "task": "File the flaky upload test", "owner": "Sam", "context": "",
         "suggested_action": "", "suggested_tool": "create_issue", "status": "approved",
         "created_at": "2025-03-03T08:30:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": ["follow-up"], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": None},
        {"id": "t-107", "task": "Create the onboarding checklist issue", "owner": "Priya",
         "context": "Hiring sync", "suggested_action": "Open an issue in Platform",
         "suggested_tool": "create_issue", "status": "pending",
         "created_at": "2025-03-03T10:30:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": ["follow-up"],
         "tool_arguments": {"title": "Onboarding checklist", "project": "PRJ-1",
                            "confidential": False},
         "tool_argument_labels": {"project": "Platform"}, "execution_result": None},
        {"id": "t-099", "task": "Old idea that was dropped", "owner": None, "context": "",
         "suggested_action": "", "suggested_tool": "none", "status": "rejected",
         "created_at": "2025-02-20T08:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": [], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": None},
    ]




# The pretend tool servers: "tracker" answers at once, "chat" needs a browser sign-in.
MCP_SERVERS = [
    {"id": "tracker", "name": "Tracker", "transport": "http", "command": None, "args": [],
     "env": {}, "url": "https://tracker.example.com/mcp", "headers": {}, "enabled": True},
    {"id": "chat", "name": "Chat", "transport": "http", "command": None, "args": [],
     "env": {}, "url": "https://chat.example.com/mcp", "headers": {}, "enabled": True},
    {"id": "old", "name": "Old", "transport": "stdio", "command": "old-server", "args": [],
     "env": {}, "url": None, "headers": {}, "enabled": False},
]
MCP_TOOLS = {
    "tracker": [{"name": "create_issue"}, {"name": "search_projects"},
                {"name": "list_projects"}],
    "chat": [{"name": "post_message"}, {"name": "search_channels"}],
    "old": [{"name": "legacy_tool"}],
}
TOOL_SERVER = {"create_issue": "tracker", "post_message": "chat"}
SCHEMAS = {
    "create_issue": {
        "type": "object",
        "properties": {
            "title": {"type": "string", "description": "One line that names the problem"},
            "project": {"type": "string", "description": "Project key"},
            "priority": {"type": "string", "enum": ["low", "normal", "high"]},
            "estimate_hours": {"type": "integer", "description": "Whole hours"},
            "notify_watchers": {"type": "boolean",
                                "description": "Tell the watchers (on unless false)"},
            "confidential": {"type": "boolean"},
            "labels": {"type": "array", "items": {"type": "string"}},
        },
        "required": ["title", "project", "confidential"],
    },
    "post_message": {
        "type": "object",
        "properties": {
            "channel": {"type": "string", "description": "Channel name"},
            "text": {"type": "string"},
            "urgent": {"type": "boolean"},
        },
        "required": ["channel", "text"],
    },
}
PROJECTS = [("PRJ-1", "Platform"), ("PRJ-2", "Payments"), ("PRJ-3", "Website")]
CHANNELS = [("#team", "#team"), ("#releases", "#releases"), ("#general", "#general")]
LOOKUP_TOOLS = {"project": ("tracker", ["search_projects", "list_projects"], PROJECTS),
                "channel": ("chat", ["search_channels"], CHANNELS)}


def _generated_tasks(count):
    """`count` plain tasks over the board's three columns, for the board at scale."""
    statuses = ("pending", "approved", "executed")
    return [{"id": "g-%d" % i, "task": "Generated to-do %d" % (i + 1), "owner": "Sam" if i % 2 else None,
             "context": "Weekly sync" if i % 4 == 0 else "", "suggested_action": "",
             "suggested_tool": "none", "status": statuses[i % 3],
             "created_at": "2025-01-%02dT%02d:%02d:00Z" % (1 + i % 28, i // 60 % 24, i % 60),
             "excerpt": "", "evidence": [], "link": "", "tags": ["follow-up"] if i % 5 == 0 else [],
             "tool_arguments": {}, "tool_argument_labels": {}, "execution_result": None}
            for i in range(count)]


def seed(s):
    s.tasks = _seed_tasks() + _generated_tasks(
        max(0, int(os.environ.get("VELMAR_DEVBACKEND_MORE_TASKS") or 0)))
    s.config["tags"] = {"tags": ["follow-up", "decision", "blocker"], "capture_mode": "strict"}
    s.config["execution"] = {"dry_run": True}
    s.config["mcp"]["servers"] = copy.deepcopy(MCP_SERVERS)
    s.config["mcp"]["tools"] = copy.deepcopy(MCP_TOOLS)
    s.config["mcp"]["authenticated"] = {"tracker": None, "chat": False}
    s.mcp_signed_in = {"tracker"}
    s.issue_numbers = itertools.count(101)


def _find(s, task_id):
    for t in s.tasks:
        if t["id"] == task_id:
            return t
    raise ApiError(404, "no such task")


def _blank(value):
    return value is None or (isinstance(value, str) and not value.strip())


def _run_tool(s, t):
    """What the tool server answers: (failed, execution_result)."""
    tool = t.get("suggested_tool") or "none"
    args = t.get("tool_arguments") or {}
    server = TOOL_SERVER.get(tool)
    dry = s.config["execution"].get("dry_run", True)
    if server is None:
        return True, {"error": "no tool server offers %s" % tool, "dry_run": dry,
                      "needs_auth": False, "server_id": None}
    if server not in s.mcp_signed_in:
        return True, {"error": "%s needs you to sign in" % server, "dry_run": dry,
                      "needs_auth": True, "server_id": server}
    missing = [k for k in SCHEMAS[tool]["required"] if _blank(args.get(k))]
    if missing:
        return True, {"error": "missing required argument: " + ", ".join(missing),
                      "dry_run": dry, "needs_auth": False, "server_id": server}
    if dry:
        return False, {"dry_run": True, "server_id": server,
                       "result": {"would_call": tool, "arguments": args}}
    if tool == "create_issue":
        key = "TRK-%d" % next(s.issue_numbers)
        result = {"headline": "Created issue %s" % key,
                  "fields": {"Project": args.get("project"), "Title": args.get("title")},
                  "url": "https://tracker.example.com/browse/" + key}
    else:
        result = {"headline": "Posted to %s" % args.get("channel"),
                  "fields": {"Channel": args.get("channel")},
                  "url": "https://chat.example.com/archives/1"}
    return False, {"dry_run": False, "server_id": server, "result": result}


def routes(r, s):
    def tasks_list(c):
        wanted = c["query"].get("status", [None])[0]
        if wanted == "rejected":
            tasks = [t for t in s.tasks if t["status"] == "rejected"]
        else:
            tasks = [t for t in s.tasks if t["status"] != "rejected"]
        return {"tasks": copy.deepcopy(tasks)}

    def task_status(c):
        b = require_object(c["body"])
        status = text(b, "status")
        if status not in ("pending", "approved", "executed", "failed", "rejected"):
            raise ApiError(422, "unknown status")
        _find(s, c["params"]["task_id"])["status"] = status
        return {"ok": True}

    def task_patch(c):
        b = require_object(c["body"])
        t = _find(s, c["params"]["task_id"])
        if "tool_arguments" in b:
            if not isinstance(b["tool_arguments"], dict):
                raise ApiError(422, "tool_arguments must be a JSON object")
            labels = b.get("tool_argument_labels") or {}
            if not isinstance(labels, dict):
                raise ApiError(422, "tool_argument_labels must be a JSON object")
            t["tool_arguments"] = b["tool_arguments"]
            t["tool_argument_labels"] = labels
        for key in ("task", "owner", "suggested_tool"):
            if key in b:
                t[key] = text(b, key, allow_none=True)
        if "task" in b and not (t["task"] or "").strip():
            raise ApiError(422, "task must not be empty")
        return {"ok": True, "task": copy.deepcopy(t)}

    def task_delete(c):
        t = _find(s, c["params"]["task_id"])
        s.tasks.remove(t)
        return {"ok": True}

    def archive_clear(c):
        before = len(s.tasks)
        s.tasks = [t for t in s.tasks if t["status"] != "rejected"]
        return {"ok": True, "removed": before - len(s.tasks)}

    def task_execute(c):
        t = _find(s, c["params"]["task_id"])
        if t["status"] != "approved":
            raise ApiError(409, "only an approved task can be executed")
        failed, result = _run_tool(s, t)
        t["status"] = "failed" if failed else "executed"
        t["execution_result"] = result
        return {"task": copy.deepcopy(t), "result": result}

    def tool_schema(c):
        t = _find(s, c["params"]["task_id"])
        tool = t.get("suggested_tool") or "none"
        if tool not in SCHEMAS:
            return {"ok": False, "error": "no schema for %s" % tool}
        return {"ok": True, "schema": copy.deepcopy(SCHEMAS[tool]), "tool": tool,
                "server_id": TOOL_SERVER[tool]}

    def prepare(c):
        t = _find(s, c["params"]["task_id"])
        tool = t.get("suggested_tool") or "none"
        if tool not in SCHEMAS:
            return {"ok": False, "error": "no tool server offers %s" % tool}
        if tool == "create_issue":
            # The model guessed a project key that nobody said: it is cleared.
            args = {"title": t["task"], "project": "", "priority": "normal",
                    "notify_watchers": False, "labels": ["from-meeting"]}
            unverified, lookups = ["project"], [{"tool": "search_projects", "ok": True},
                                                {"tool": "list_projects", "ok": False}]
        else:
            args = {"channel": "#team", "text": t["task"]}
            unverified, lookups = [], []
        schema = SCHEMAS[tool]
        t["tool_arguments"] = args
        t["tool_argument_labels"] = {}
        return {"ok": True, "tool": tool, "server_id": TOOL_SERVER[tool], "arguments": args,
                "missing": [k for k in schema["required"] if _blank(args.get(k))],
                "unverified": unverified, "lookups": lookups, "schema": copy.deepcopy(schema)}

    def field_options(c):
        b = require_object(c["body"])
        _find(s, c["params"]["task_id"])
        field = text(b, "field")
        query = (text(b, "query", "", allow_none=True) or "").strip().lower()
        chosen = text(b, "tool", None, allow_none=True)
        if field not in LOOKUP_TOOLS:
            return {"ok": False, "error": "no lookup for %s" % field, "options": [],
                    "lookup_tools": []}
        server, tools, values = LOOKUP_TOOLS[field]
        if server not in s.mcp_signed_in:
            return {"ok": False, "needs_auth": True, "error": "%s needs you to sign in" % server,
                    "options": [], "lookup_tools": tools}
        tool = chosen if chosen in tools else tools[0]
        options = [{"value": v, "label": lbl} for v, lbl in values
                   if not query or query in v.lower() or query in lbl.lower()]
        if tool == "list_projects":
            options = options[:1]
        return {"ok": True, "options": options, "tool": tool, "lookup_tools": tools,
                "manual": chosen in tools}

    r("GET", r"/tasks", tasks_list)
    r("POST", r"/tasks/archive/clear", archive_clear)
    r("POST", r"/tasks/(?P<task_id>[^/]+)/status", task_status)
    r("POST", r"/tasks/(?P<task_id>[^/]+)/execute", task_execute)
    r("GET", r"/tasks/(?P<task_id>[^/]+)/tool-schema", tool_schema)
    r("POST", r"/tasks/(?P<task_id>[^/]+)/prepare", prepare)
    r("POST", r"/tasks/(?P<task_id>[^/]+)/field-options", field_options)
    r("PATCH", r"/tasks/(?P<task_id>[^/]+)", task_patch)
    r("DELETE", r"/tasks/(?P<task_id>[^/]+)", task_delete)
