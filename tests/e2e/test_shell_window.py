"""The real shell window, driven through WebKitWebDriver."""
import http.server
import os
import struct
import threading
import time
import unittest

from harness import ShellSession

BINARY = os.environ["VELMAR_BINARY"]
ARTIFACTS = os.environ.get("VELMAR_TEST_ARTIFACTS", "test-artifacts")


class CountingServer:
    """A loopback HTTP server that counts the requests reaching it."""

    def __init__(self):
        self.hits = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.hits += 1
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ShellSession(BINARY)
        cls.started = time.monotonic()
        cls.outside = CountingServer()

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        cls.outside.stop()

    def test_window_shows_the_embedded_page(self):
        shell = self.shell
        self.assertEqual(shell.title(), "Velmar")
        self.assertEqual(shell.url(), "velmar://localhost/index.html")
        # The module script ran and mounted the app; the stylesheet applied.
        self.assertTrue(shell.wait_until(
            "return document.querySelector('#app').textContent.includes('Meeting Assistant')"))
        # The stylesheet applied: the dark theme, not the engine's default white or transparent.
        background = shell.execute("return getComputedStyle(document.body).backgroundColor")
        self.assertNotIn(background, ("rgba(0, 0, 0, 0)", "rgb(255, 255, 255)"))
        self.assertEqual(shell.execute("return [innerWidth, innerHeight]"), [1100, 720])
        shell.screenshot(os.path.join(ARTIFACTS, "main-window.png"))

    def test_a_screenshot_of_a_page_long_still_answers(self):
        # Once the page has been still a while it no longer paints by itself.
        time.sleep(max(0.0, self.started + 15 - time.monotonic()))
        started = time.monotonic()
        png = self.shell.screenshot_png()
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (1100, 720))

    def test_invoke_round_trip(self):
        self.assertEqual(self.shell.invoke("nope", {"a": 1}), ("err", "Command nope not found"))
        # Plugin operations go through the window's permissions first.
        self.assertEqual(self.shell.invoke("plugin:nothing|here", {}),
                         ("err", "Command plugin:nothing|here not allowed by ACL"))
        self.assertEqual(self.shell.invoke("plugin:app|version", {}), ("ok", "4.0.0"))
        # Granted, but not something this shell does.
        self.assertEqual(self.shell.invoke("plugin:window|title", {}),
                         ("err", "Command plugin:window|title not supported"))
        # A non-text command name never reaches the shell.
        result = self.shell.execute_async(
            "const done = arguments[0];"
            "window.__VELMAR__.invoke(42).then(v => done('resolved'), e => done(e));")
        self.assertEqual(result, "command name must be a string")

    def test_deep_or_huge_message_is_refused_and_the_shell_lives(self):
        cases = [
            ("a million levels", "'{\"cmd\":\"reveal_path\",\"args\":{\"path\":' + "
                                 "'['.repeat(1000000) + ']'.repeat(1000000) + '}}'",
             "invalid invoke message: nested deeper than 64 levels"),
            ("over the size cap", "'{\"cmd\":\"append_frontend_log\",\"args\":{\"line\":\"' + "
                                  "'x'.repeat(65 * 1024 * 1024) + '\"}}'",
             "invalid invoke message: larger than 64 MiB"),
        ]
        for name, message, expected in cases:
            with self.subTest(name):
                result = self.shell.execute_async(
                    "const done = arguments[0];"
                    f"const message = {message};"
                    "window.webkit.messageHandlers.velmar.postMessage(message).then("
                    "  v => done('resolved'), e => done(String(e && e.message || e)));")
                self.assertEqual(result, expected)
                self.assertEqual(self.shell.invoke("plugin:app|version", {}), ("ok", "4.0.0"))

    def test_marker_cannot_be_replaced_by_the_page(self):
        replaced = self.shell.execute(
            "try { window.__VELMAR__ = {}; } catch (e) {}"
            "return typeof window.__VELMAR__.invoke === 'function' && Object.isFrozen(window.__VELMAR__);")
        self.assertTrue(replaced)

    def test_navigation_to_another_origin_is_refused(self):
        shell = self.shell
        before = self.outside.hits
        shell.execute("window.location.href = arguments[0];", self.outside.url + "navigate")
        shell.execute("window.open(arguments[0]);", self.outside.url + "popup")
        time.sleep(1.0)
        self.assertEqual(shell.url(), "velmar://localhost/index.html")
        self.assertEqual(self.outside.hits, before)
        self.assertTrue(shell.execute("return !!window.__VELMAR__"))

    def test_security_policy_blocks_direct_requests(self):
        before = self.outside.hits
        result = self.shell.execute_async(
            "const [url, done] = arguments;"
            "fetch(url).then(r => done('fetched ' + r.status), e => done('blocked'));",
            self.outside.url + "fetch")
        self.assertEqual(result, "blocked")
        self.assertEqual(self.outside.hits, before)

    def test_deep_links_fall_back_to_the_entry_document(self):
        # Frames may load the app's own pages; the policy keeps them to 'self'.
        result = self.shell.execute_async(
            "const done = arguments[0];"
            "const load = p => new Promise(resolve => {"
            "  const f = document.createElement('iframe');"
            "  f.onload = () => { const d = f.contentDocument;"
            "    resolve([p, d.title, !!d.querySelector('#app'), d.contentType]); f.remove(); };"
            "  f.src = p; document.body.appendChild(f); });"
            "Promise.all(['/settings', '/assets/missing.js', '/index.html/'].map(load))"
            "  .then(done, e => done(String(e)));")
        self.assertIsInstance(result, list, result)
        for path, title, has_app, content_type in result:
            with self.subTest(path=path):
                self.assertEqual(title, "Velmar")
                self.assertTrue(has_app)
                self.assertEqual(content_type, "text/html")

    def test_policy_allows_no_direct_connections_even_to_the_app_origin(self):
        result = self.shell.execute_async(
            "const done = arguments[0];"
            "fetch('/index.html').then(r => done('fetched'), e => done('blocked'));")
        self.assertEqual(result, "blocked")

    def test_start_is_logged(self):
        starts = [line for line in self.shell.event_log() if line["event"] == "app_start"]
        self.assertEqual(len(starts), 1)
        self.assertEqual(starts[0]["fields"], {"version": "4.0.0"})
        self.assertEqual(starts[0]["level"], "info")
        self.assertEqual(starts[0]["source"], "shell")


if __name__ == "__main__":
    unittest.main()
