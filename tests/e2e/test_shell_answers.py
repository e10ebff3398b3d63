"""Large answers through the relay and the bridge: the page's text against a direct
fetch of the same bytes, byte for byte, for bodies with every escape JSON needs,
other scripts and ill-formed UTF-8, in one piece and in several. The backend is a
small stand-in of the test's own that answers each case with fixed bytes. The
shell hands them to its extension in the page's process; a second shell, whose
extension folder others can write, does without it, over the answer scheme."""
import json
import os
import shutil
import socket
import stat
import tempfile
import textwrap
import time
import unittest

from harness import ShellSession, session_shell_pid, wait_for, web_process_pid

BINARY = os.environ["VELMAR_BINARY"]

BACKEND = textwrap.dedent(r'''
    #!/usr/bin/env python3
    import collections, json, os, secrets, socket, sys, threading

    def piece(name):
        every_ascii = bytes(range(0x80))
        non_ascii = "café € 𝄞 \u2028 \u2029 \ufffd \ufeff \U0010ffff 会議".encode()
        invalid = (b"\x80|\xbf|\xc0\xaf|\xe0\x80\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xf5|\xff|"
                   b"\xe2\x82|\xf0\x9f\x98|\xc3\"|\xe2\\|\xf0\n|\xc3")
        b64 = b'{"mime":"audio/wav","b64":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQ=="}'
        return {"every_ascii": every_ascii, "non_ascii": non_ascii, "invalid": invalid,
                "base64_json": b64, "mixed": every_ascii + invalid + non_ascii,
                "cjk": "会議の記録、".encode() * 4 + invalid}[name]

    def body(name, size=1 << 20):
        if name.startswith("large_"):
            name, size = name[6:], 6 << 20
        p, out, i = piece(name), bytearray(), 0
        while len(out) < size:
            out += b"x" * (i % 9) + p
            i += 1
        return bytes(out + p[: len(p) // 2])

    released = collections.defaultdict(threading.Event)

    token = secrets.token_urlsafe(24)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def answer(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            if ("Authorization: Bearer " + token).encode() not in data:
                conn.sendall(b"HTTP/1.1 401 Unauthorized\r\n\r\n")
            elif line[1].startswith("/hold/"):
                # /hold/{name}/{MiB}: that much at once, then the rest when released.
                name, size = line[1].split("/")[2:4]
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + b"h" * (int(size) << 20))
                released[name].wait(60)
                conn.sendall(b"end")
            elif line[1].startswith("/release/"):
                released[line[1].split("/")[2]].set()
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n{}")
            elif line[1].startswith("/case/"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body(line[1][6:]))
            elif line[1] == "/health":
                conn.sendall(b'HTTP/1.1 200 OK\r\n\r\n{"ok":true}')
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n{}")

    path = sys.argv[sys.argv.index("--token-file") + 1]
    record = {"host": "127.0.0.1", "port": server.getsockname()[1], "token": token, "pid": os.getpid()}
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()
''').lstrip()

CASES = ["base64_json", "every_ascii", "non_ascii", "invalid", "mixed", "cjk", "large_mixed"]

PAGE = """
const [path, done] = arguments;
window.__VELMAR__.invoke('backend_request', {method: 'GET', path})
  .then(a => done({status: a.status, body: a.body, keys: Object.keys(a)}), e => done({error: String(e)}));
"""

# The bridge's own channel: a large answer comes as {held: id}, a value the
# extension keeps for the bridge script, whose taker the page cannot reach.
HELD = """
const [path, done] = arguments;
window.webkit.messageHandlers.velmar.postMessage(JSON.stringify({cmd: 'backend_request', args: {method: 'GET', path}}))
  .then((reply) => done({keys: Object.keys(reply), held: reply.held,
                         taker: typeof window.__velmarTakeHeld, named: '__velmarTakeHeld' in window}),
        e => done({error: String(e)}));
"""

# Without the extension a large answer comes as {answer: address, fields, key},
# which is read twice here, and an address next to it once.
READ_TWICE = """
const [path, done] = arguments;
const read = (url) => fetch(url).then(r => r.status, e => 'failed: ' + e);
window.webkit.messageHandlers.velmar.postMessage(JSON.stringify({cmd: 'backend_request', args: {method: 'GET', path}}))
  .then(async (reply) => {
    const keys = Object.keys(reply);
    const first = await read(reply.answer);
    const again = await read(reply.answer);
    const other = await read(reply.answer.replace(/[0-9a-f]$/, c => c === '0' ? '1' : '0'));
    done({keys, address: reply.answer, first, again, other});
  }, e => done({error: String(e)}));
"""

# Two large answers at once, each to its own caller.
BOTH = """
const [a, b, done] = arguments;
const get = (path) => window.__VELMAR__.invoke('backend_request', {method: 'GET', path}).then(x => x.body);
Promise.all([get(a), get(b)]).then(([x, y]) => done({x, y}), e => done({error: String(e)}));
"""


def descriptors(pid):
    found = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{name}"))
        except FileNotFoundError:
            pass
    return found


def answer_files(pid):
    """The answer memory files `pid` has open."""
    return [d for d in descriptors(pid) if d.startswith("/memfd:velmar-answer")]


def shell_pid(test):
    """The shell that WebKitWebDriver started for `test`."""
    return session_shell_pid(test.shell, test.binary)


def answer_mappings(pid):
    """The answer memory files `pid` has mapped."""
    with open(f"/proc/{pid}/maps") as f:
        return [line for line in f if "memfd:velmar-answer" in line]


def maps_extension(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libvelmar-page.so" in f.read()


def direct_fetch(info, path):
    request = ("GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               .format(path=path, **info).encode())
    with socket.create_connection((info["host"], info["port"])) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    return raw[raw.index(b"\r\n\r\n") + 4:]


def start_shell(cls, binary):
    """One shell with the test's backend, its pid and its backend's record on `cls`."""
    cls.folder = tempfile.mkdtemp(prefix="velmar-answers-")
    backend = os.path.join(cls.folder, "backend")
    with open(backend, "w", encoding="utf-8") as f:
        f.write(BACKEND)
    os.chmod(backend, stat.S_IRWXU)
    cls.binary = binary
    cls.shell = ShellSession(binary, {"VELMAR_BACKEND": backend})
    cls.info = None

    def reported():
        status = cls.shell.invoke("get_backend_info")
        if status[0] == "ok":
            cls.info = status[1]
        return cls.info is not None
    wait_for(reported, timeout=60)


def stop_shell(cls):
    cls.shell.close()
    shutil.rmtree(cls.folder, ignore_errors=True)


class TextChecks:
    def assert_page_text_is_the_direct_fetch(self, cases):
        self.assertIsNotNone(self.info, "the backend never reported")
        for case in cases:
            with self.subTest(case=case):
                path = "/case/" + case
                direct = direct_fetch(self.info, path)
                self.assertGreater(len(direct), 1 << 20)
                page = self.shell.execute_async(PAGE, path)
                self.assertNotIn("error", page)
                self.assertEqual(page["status"], 200)
                self.assertEqual(page["keys"], ["status", "body"])
                # Each ill-formed sequence becomes one U+FFFD, as Python's decoder does it.
                expected = direct.decode("utf-8", "replace")
                self.assertEqual(len(page["body"]), len(expected))
                self.assertTrue(page["body"] == expected,
                                "first difference at %d" % next(
                                    (i for i, (a, b) in enumerate(zip(page["body"], expected)) if a != b), -1))


class ShellAnswersTest(unittest.TestCase, TextChecks):
    @classmethod
    def setUpClass(cls):
        start_shell(cls, BINARY)

    @classmethod
    def tearDownClass(cls):
        stop_shell(cls)

    def test_page_text_is_the_direct_fetch_as_text(self):
        self.assertTrue(maps_extension(web_process_pid(shell_pid(self))))
        self.assert_page_text_is_the_direct_fetch(CASES)

    def test_a_large_answer_is_held_for_the_bridge_alone(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        page = self.shell.execute_async(HELD, "/case/every_ascii")
        self.assertNotIn("error", page)
        self.assertEqual(page["keys"], ["held"])
        self.assertRegex(page["held"], r"^[0-9a-f]{32}$")
        self.assertEqual(page["taker"], "undefined")
        self.assertFalse(page["named"])

    def test_the_shell_holds_at_most_two_pieces_the_page_has_not_taken(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        shell = shell_pid(self)
        web = web_process_pid(shell)
        # 40 MiB come at once (ten pieces) and the answer stalls: the shell
        # never holds more than two pieces of it, the page's process the rest.
        self.shell.execute(
            "window.__flood = window.__VELMAR__.invoke('backend_request', "
            "{method: 'GET', path: '/hold/flood/40'}); return true;")
        held = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            held.append(len(answer_files(shell)))
            time.sleep(0.05)
        self.assertLessEqual(max(held), 2, held)
        # The page keeps its pieces as files, unmapped, until the answer ends.
        self.assertTrue(wait_for(lambda: len(answer_files(web)) >= 9, timeout=30),
                        answer_files(web))
        self.assertLessEqual(len(answer_files(shell)), 2)
        self.assertEqual(answer_mappings(web), [])
        self.shell.invoke("backend_request", {"method": "GET", "path": "/release/flood"})
        page = self.shell.execute_async(
            "const [done] = arguments; window.__flood.then(a => done({status: a.status, "
            "length: a.body.length}), e => done({error: String(e)}));")
        self.assertEqual(page, {"status": 200, "length": (40 << 20) + 3})
        self.assertEqual(answer_files(shell), [])
        self.assertEqual(answer_files(web), [])
        self.assertEqual(answer_mappings(web), [])

    def test_large_answers_at_once_reach_each_caller(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        page = self.shell.execute_async(BOTH, "/case/cjk", "/case/base64_json")
        self.assertNotIn("error", page)
        self.assertTrue(page["x"] == direct_fetch(self.info, "/case/cjk").decode("utf-8", "replace"))
        self.assertTrue(page["y"] == direct_fetch(self.info, "/case/base64_json").decode())


class WithoutExtensionTest(unittest.TestCase, TextChecks):
    """A shell beside an extension folder that other users can write: the
    extension is not loaded, and large answers come over the answer scheme."""

    @classmethod
    def setUpClass(cls):
        cls.beside = tempfile.mkdtemp(prefix="velmar-untrusted-")
        binary = os.path.join(cls.beside, "velmar")
        shutil.copy2(BINARY, binary)
        folder = os.path.join(cls.beside, "web-extensions")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(BINARY)), "web-extensions"), folder)
        os.chmod(folder, 0o777)
        start_shell(cls, binary)

    @classmethod
    def tearDownClass(cls):
        stop_shell(cls)
        shutil.rmtree(cls.beside, ignore_errors=True)

    def test_answers_come_whole_without_the_extension(self):
        shell = shell_pid(self)
        web = web_process_pid(shell)
        self.assertFalse(maps_extension(web))
        self.assert_page_text_is_the_direct_fetch(["mixed", "large_mixed"])
        self.assertEqual(answer_files(shell), [])
        self.assertEqual(answer_files(web), [])

    def test_no_answer_file_outlives_its_answer_or_reaches_a_child(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        shell = shell_pid(self)
        web = web_process_pid(shell)
        self.shell.execute("window.__held = window.__VELMAR__.invoke("
                           "'backend_request', {method: 'GET', path: '/hold/child/6'}); return true;")
        # Without the extension the shell keeps each piece until the answer
        # ends: a backend started now must not get one.
        self.assertTrue(wait_for(lambda: answer_files(shell), timeout=30), "no piece was handed on")
        self.assertEqual(self.shell.invoke("restart_backend")[0], "ok")
        status, info = self.shell.invoke("get_backend_info")
        self.assertEqual(status, "ok")
        self.assertNotEqual(info["pid"], self.info["pid"])
        self.assertEqual(answer_files(info["pid"]), [])
        type(self).info = info
        # The restart ended the held answer: it is answered with what came.
        page = self.shell.execute_async(
            "const [done] = arguments; window.__held.then(a => done({status: a.status, "
            "length: a.body.length}), e => done({error: String(e)}));")
        self.assertEqual(page, {"status": 200, "length": 6 << 20})
        self.assertEqual(answer_files(shell), [])
        self.assertEqual(answer_files(web), [])

    def test_a_large_answer_is_read_once_from_its_own_address(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        page = self.shell.execute_async(READ_TWICE, "/case/every_ascii")
        self.assertNotIn("error", page)
        self.assertEqual(sorted(page["keys"]), ["answer", "fields", "key"])
        self.assertRegex(page["address"], r"^ipc://localhost/answer/[0-9a-f]{32}$")
        self.assertEqual(page["first"], 200)
        self.assertEqual(page["again"], 404)
        self.assertEqual(page["other"], 404)


if __name__ == "__main__":
    unittest.main()
