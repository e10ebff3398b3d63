"""Starts the stand-in backend as a child process, the way the shell does."""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

DEVBACKEND = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Backend:
    def __init__(self, env=None, wait=True):
        self.dir = tempfile.mkdtemp(prefix="velmar-devbackend-test-")
        self.runtime = os.path.join(self.dir, "backend-runtime.json")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VELMAR_")}
        full_env["PYTHONDONTWRITEBYTECODE"] = "1"
        full_env["VELMAR_DEVBACKEND_DATA_DIR"] = self.dir
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "backend.server", "--token-file", self.runtime],
            cwd=DEVBACKEND, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.lines = []
        self._seen = threading.Condition()
        self._pump_thread = threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()
        self.info = self.wait_for_runtime() if wait else None

    def _pump(self):
        for line in self.proc.stdout:
            with self._seen:
                self.lines.append(line.rstrip("\n"))
                self._seen.notify_all()

    def output(self):
        with self._seen:
            return "\n".join(self.lines)

    def wait_for_line(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, self.output()))
                self._seen.wait(left)

    def listening_port(self):
        return int(self.wait_for_line(r"listening on 127\.0\.0\.1:(\d+)").group(1))

    def wait_for_runtime(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.runtime):
                with open(self.runtime, encoding="utf-8") as f:
                    return json.load(f)
            if self.proc.poll() is not None:
                raise AssertionError("backend exited early:\n" + self.output())
            time.sleep(0.02)
        raise AssertionError("no runtime file within %ss" % timeout)

    def request(self, method, path, body=None, token=None, headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.info["port"], timeout=10)
        hdrs = {"Content-Type": "application/json"}
        tok = self.info["token"] if token is None else token
        if tok is not False:
            hdrs["Authorization"] = "Bearer " + tok
        hdrs.update(headers or {})
        data = None if body is None else (body if isinstance(body, bytes)
                                          else json.dumps(body).encode())
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        value = json.loads(raw) if raw else None
        return resp.status, value, dict(resp.getheaders())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._pump_thread.join(5)
        self.proc.stdout.close()
