"""MCP tool servers: discovery, browser sign-in, and a small registry to browse.

A server whose command or URL holds "auth" needs a sign-in before its tools show; one
holding "fail" fails discovery. Sign-in completes on the second status read."""
import copy
import re

from ..common import ApiError, require_object, text

TOOLS = [{"name": "read_file"}, {"name": "list_directory"}, {"name": "search_files"}]
REGISTRY = [
    {"name": "io.github.modelcontextprotocol/filesystem", "title": "Filesystem",
     "version": "1.2.0",
     "description": "Read and write files in folders you choose. <b>not bold</b>",
     "repository": "https://github.com/modelcontextprotocol/servers", "website": None,
     "config": {"name": "Filesystem", "transport": "stdio", "command": "npx",
                "args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/me/Documents"],
                "env": {}},
     "unsupported": None, "requires": ["a folder path"]},
    {"name": "com.example.tickets/tickets", "title": "Tickets", "version": "0.3.1",
     "description": "Hosted ticket tracker.", "repository": None,
     "website": "https://tickets.example.com",
     "config": {"name": "Tickets", "transport": "http", "url": "https://mcp.tickets.example.com/",
                "headers": {}},
     "unsupported": None, "requires": []},
    {"name": "weird-docker", "title": "Docker only", "version": "2.0.0",
     "description": "Runs in a container.", "repository": "javascript:alert(1)",
     "website": None, "config": None, "unsupported": "needs a Docker image", "requires": []},
]


def check_servers(body):
    servers = body.get("servers")
    if not isinstance(servers, list):
        raise ApiError(422, "servers must be a list")
    seen = set()
    for item in servers:
        sid = item.get("id") if isinstance(item, dict) else None
        if not isinstance(sid, str) or not re.fullmatch(r"[a-z0-9-]{1,64}", sid) or sid in seen:
            raise ApiError(422, "each server needs its own id of lower-case letters, digits and -")
        seen.add(sid)
    return {"servers": servers}


def seed(s):
    s.mcp_auth = {}  # server id -> "pending" | "ok"
    s.config_checks["mcp"] = check_servers


def routes(r, s):
    def server(c):
        b = require_object(c["body"])
        sid = text(b, "id", "")
        if not re.fullmatch(r"[a-z0-9-]{1,64}", sid):
            raise ApiError(422, "id must be lower-case letters, digits and -")
        return b, sid

    def where(b):
        return (b.get("command") or "") + " " + (b.get("url") or "")

    def discover(c):
        b, sid = server(c)
        if "fail" in where(b):
            return {"ok": False, "tools": [], "needs_auth": False, "error": "spawn failed"}
        if "auth" in where(b) and s.mcp_auth.get(sid) != "ok":
            return {"ok": False, "tools": [], "needs_auth": True, "error": None}
        s.config["mcp"]["tools"][sid] = copy.deepcopy(TOOLS)
        return {"ok": True, "tools": copy.deepcopy(TOOLS), "needs_auth": False, "error": None}

    def auth_start(c):
        b, sid = server(c)
        s.mcp_auth[sid] = "pending"
        return {"ok": True, "authorize_url": "https://auth.example.com/authorize?client=velmar",
                "error": None}

    def auth_status(c):
        sid = c["query"].get("id", [""])[0]
        state = s.mcp_auth.get(sid)
        if state is None:
            return {"status": "error", "tools": [], "error": "no sign-in under way"}
        if state == "pending":
            s.mcp_auth[sid] = "ok"
            return {"status": "pending", "tools": [], "error": None}
        s.config["mcp"]["authenticated"][sid] = True
        # The tools a sign-in brought are listed with the servers, as discovered ones are.
        s.config["mcp"]["tools"][sid] = copy.deepcopy(TOOLS)
        # A signed-in server's tools can run tasks (the tasks area checks this set).
        s.mcp_signed_in.add(sid)
        return {"status": "ok", "tools": copy.deepcopy(TOOLS), "error": None}

    def logout(c):
        b, sid = server(c)
        s.mcp_auth.pop(sid, None)
        s.mcp_signed_in.discard(sid)
        s.config["mcp"]["authenticated"][sid] = False
        return {"ok": True}

    def registry(c):
        q = c["query"].get("search", [""])[0].strip().lower()
        if q == "fail":
            return {"ok": False, "servers": [], "error": "the registry did not answer"}
        found = [e for e in REGISTRY
                 if not q or q in e["name"].lower() or q in (e["title"] or "").lower()
                 or q in (e["description"] or "").lower()]
        return {"ok": True, "servers": copy.deepcopy(found), "error": None}

    r("POST", r"/config/mcp/discover", discover)
    r("POST", r"/config/mcp/auth/start", auth_start)
    r("GET", r"/config/mcp/auth/status", auth_status)
    r("POST", r"/config/mcp/auth/logout", logout)
    r("GET", r"/mcp/registry", registry)
