"""Tasks: the list (the trash with ?status=rejected), status changes, tags and the execution mode."""
import copy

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
         "tags": ["blocker"], "tool_arguments": {"title": "Login timeout on VPN"},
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
        {"id": "t-099", "task": "Old idea that was dropped", "owner": None, "context": "",
         "suggested_action": "", "suggested_tool": "none", "status": "rejected",
         "created_at": "2025-02-20T08:00:00Z", "excerpt": "", "evidence": [], "link": "",
         "tags": [], "tool_arguments": {}, "tool_argument_labels": {},
         "execution_result": None},
    ]


def seed(s):
    s.tasks = _seed_tasks()
    s.config["tags"] = {"tags": ["follow-up", "decision", "blocker"], "capture_mode": "strict"}
    s.config["execution"] = {"dry_run": True}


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
        for t in s.tasks:
            if t["id"] == c["params"]["task_id"]:
                t["status"] = status
                return {"ok": True}
        raise ApiError(404, "no such task")

    r("GET", r"/tasks", tasks_list)
    r("POST", r"/tasks/(?P<task_id>[^/]+)/status", task_status)
