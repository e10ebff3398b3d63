"""The real shell with the stand-in backend: relay, permissions and supervision."""
import json
import os
import signal
import time
import unittest

from harness import ShellSession, wait_for

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.join(os.path.dirname(__file__), "..", "..", "devbackend")


def parent_pid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ShellBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": os.path.abspath(DEVBACKEND)})
        # Events the shell sends to the page are recorded there.
        cls.shell.execute(
            "window.__events = [];"
            "['backend-restored', 'sidecar-died', 'engine-died'].forEach(name =>"
            "  window.__VELMAR__.listen(name, payload => window.__events.push([name, payload])));")

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()

    def backend_info_text(self):
        return self.shell.execute_async(
            "const done = arguments[0];"
            "window.__VELMAR__.invoke('get_backend_info', {app: 'ignored'})"
            "  .then(v => done(JSON.stringify(v)), e => done('error: ' + e));")

    def test_1_backend_info_reaches_the_page_in_record_order(self):
        text = self.backend_info_text()
        info = json.loads(text)
        self.assertEqual(list(info), ["host", "port", "token", "pid"], text)
        self.assertEqual(info["host"], "127.0.0.1")

    def test_2_requests_reach_the_backend_only_through_the_relay(self):
        result = self.shell.invoke("backend_request", {"method": "GET", "path": "/health"})
        self.assertEqual(result[0], "ok")
        self.assertEqual(result[1]["status"], 200)
        self.assertEqual(json.loads(result[1]["body"]), {"ok": True})
        text = self.shell.execute_async(
            "const done = arguments[0];"
            "window.__VELMAR__.invoke('backend_request', {method: 'GET', path: '/health'})"
            "  .then(v => done(Object.keys(v).join(',')), e => done('error: ' + e));")
        self.assertEqual(text, "status,body")
        refused = self.shell.invoke("backend_request",
                                    {"method": "GET", "path": "/health HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /"})
        self.assertEqual(refused[0], "err")
        self.assertTrue(refused[1].startswith("bad backend request: "), refused)

    def test_3_permissions_of_the_window(self):
        cases = [
            ("plugin:process|exit", {"code": 0}, "Command plugin:process|exit not allowed by ACL"),
            ("plugin:window|set_title", {"title": "x"}, "Command plugin:window|set_title not allowed by ACL"),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"},
             "Not allowed to open url file:///etc/passwd"),
        ]
        for key, args, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(self.shell.invoke(key, args), ("err", expected))

    def test_4_recovery_info_and_commands(self):
        status, info = self.shell.invoke("recovery_info", {"lines": 5})
        self.assertEqual(status, "ok")
        self.assertTrue(info["backend_alive"])
        self.assertEqual(info["launch"], "python:python3")
        self.assertEqual([log["name"] for log in info["logs"]], ["backend.log", "shell-events.jsonl"])
        self.assertEqual(self.shell.invoke("recovery_info", {"lines": -1})[0], "err")
        self.assertEqual(self.shell.invoke("crash_state"),
                         ("ok", {"crashed": False, "reports": 0, "last_kind": None}))
        self.assertEqual(self.shell.invoke("get_engine_info"), ("err", "engine not running"))

    def test_5_killed_backend_is_restarted_and_the_page_told(self):
        before = json.loads(self.backend_info_text())
        os.kill(before["pid"], signal.SIGKILL)

        def restored():
            return self.shell.execute("return window.__events.some(e => e[0] === 'backend-restored')")

        # The supervisor looks every 2 s and a fresh Python start can take a while on a
        # loaded machine; the shell's own record says how far the restart came.
        def ready_again():
            return any(line["event"] == "backend_ready" and line["fields"].get("restarted") is True
                       for line in self.shell.event_log())

        self.assertTrue(wait_for(ready_again, timeout=60),
                        f"no restart recorded: {[line['event'] for line in self.shell.event_log()]}")
        self.assertTrue(wait_for(restored, timeout=10), "no backend-restored event on the page")
        after = json.loads(self.backend_info_text())
        self.assertNotEqual(after["pid"], before["pid"])
        self.assertNotEqual(after["token"], before["token"])
        events = [line["event"] for line in self.shell.event_log()]
        for name in ("sidecar_died", "sidecar_restarted"):
            self.assertIn(name, events)
        ready = [line for line in self.shell.event_log() if line["event"] == "backend_ready"]
        self.assertTrue(any(line["fields"].get("restarted") is True for line in ready), ready)
        self.assertEqual(self.shell.invoke("backend_request", {"method": "GET", "path": "/health"})[1]["status"],
                         200)

    def test_6_the_token_is_in_no_log(self):
        token = json.loads(self.backend_info_text())["token"]
        logs = [os.path.join(root, name) for root, _, names in os.walk(self.shell.home)
                for name in names if name.endswith((".log", ".jsonl")) or name.startswith("crash-")]
        self.assertTrue(logs)
        for path in logs:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.assertNotIn(token, f.read(), path)
        # The one file that must hold it is private to the user.
        runtime = os.path.join(self.shell.home, ".local", "share", "io.velmar.desktop", "backend-runtime.json")
        self.assertEqual(os.stat(runtime).st_mode & 0o077, 0, oct(os.stat(runtime).st_mode))

    def test_7_sigterm_quits_cleanly(self):
        backend = json.loads(self.backend_info_text())["pid"]
        shell = parent_pid(backend)
        os.kill(shell, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(shell), timeout=15), "the shell did not end")
        self.assertTrue(wait_for(lambda: not alive(backend), timeout=15), "the backend outlived the shell")
        quits = [line for line in self.shell.event_log() if line["event"] == "app_quit"]
        self.assertEqual(len(quits), 2)
        marker = os.path.join(self.shell.home, ".config", "vi-vivurovad", "crash", "session.lock")
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
