"""The page's requests carry the backend's token: when the backend dies and
another local user (uid 65534) takes its port, binding it with SO_REUSEADDR as a
server framework does, that user receives nothing and the page accepts no
answer of theirs. The test runs as root."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import ShellSession, wait_for

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))
OTHER = 65534

# Binds the port as soon as it is free, then for a few seconds accepts every
# connection, counts what arrives and answers with a forged 200.
IMPOSTOR = r"""
import json, socket, sys, time
port = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
give_up = time.time() + 10
while True:
    try:
        s.bind(("127.0.0.1", port))
        break
    except OSError:
        if time.time() > give_up:
            print(json.dumps({"bound": False}), flush=True)
            sys.exit(0)
        time.sleep(0.001)
s.listen(64)
print("bound", flush=True)
s.settimeout(0.1)
connections = received = 0
end = time.time() + 6
while time.time() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    connections += 1
    c.settimeout(0.5)
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            received += len(data)
            if b"\r\n\r\n" in data:
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"forged"')
                break
    except OSError:
        pass
    c.close()
print(connections, received, flush=True)
"""

# Sends GET /health from the page without pause for a few seconds; the
# answers and errors are kept in the page.
PAGE_LOOP = """
window.__outcomes = [];
window.__loopDone = false;
(async () => {
  const end = performance.now() + 5000;
  while (performance.now() < end) {
    try {
      const answer = await window.__VELMAR__.invoke('backend_request', {method: 'GET', path: '/health'});
      window.__outcomes.push({status: answer.status, body: answer.body});
    } catch (e) {
      window.__outcomes.push({error: String(e)});
      await new Promise(resolve => setTimeout(resolve, 2));
    }
  }
  window.__loopDone = true;
})();
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
class RelayOwnerTest(unittest.TestCase):
    def setUp(self):
        self.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": DEVBACKEND,
                                           "VELMAR_DEVBACKEND_REUSE_ADDRESS": "1"})
        self.impostor = None

    def tearDown(self):
        if self.impostor and self.impostor.poll() is None:
            self.impostor.kill()
            self.impostor.wait()
        self.shell.close()

    def test_a_port_taken_by_another_user_after_the_backend_died_gets_nothing(self):
        status, info = "err", None
        deadline = time.monotonic() + 60
        while status != "ok" and time.monotonic() < deadline:
            status, info = self.shell.invoke("get_backend_info")
        self.assertEqual(status, "ok", info)
        self.assertEqual(self.shell.invoke("backend_request", {"method": "GET", "path": "/health"})[1]["status"],
                         200)

        self.impostor = subprocess.Popen(
            ["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups",
             "/usr/bin/python3", "-c", IMPOSTOR, str(info["port"])],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.shell.execute(PAGE_LOOP)
        time.sleep(0.3)  # the page's requests reach the live backend first
        os.kill(info["pid"], signal.SIGKILL)
        self.assertEqual(self.impostor.stdout.readline().strip(), "bound",
                         "the other user could not take the port")
        report, errors = self.impostor.communicate(timeout=30)
        connections, received = (int(n) for n in report.split())

        self.assertTrue(wait_for(lambda: self.shell.execute("return window.__loopDone"), timeout=20))
        outcomes = self.shell.execute("return window.__outcomes")
        self.assertEqual(received, 0, f"the other user received {received} bytes over {connections} connections")
        self.assertFalse([o for o in outcomes if o.get("body") == '"forged"'], "the page took a forged answer")
        failures = {o["error"].split(":")[0] for o in outcomes if "error" in o}
        self.assertTrue(failures, f"no request failed while the backend was down: {outcomes[:5]}")
        # A request under way at the death fails reading; the others find no
        # record, or a listener that is not the backend's.
        self.assertTrue(failures <= {"backend not ready", "backend connect failed", "backend read failed",
                                     "malformed backend response"}, failures)
        self.assertTrue(any(o.get("status") == 200 for o in outcomes), "no request before the death succeeded")


if __name__ == "__main__":
    unittest.main()
