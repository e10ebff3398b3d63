"""Large answers through the relay and the bridge: the page's text against a direct
fetch of the same bytes, byte for byte, for bodies with every escape JSON needs,
other scripts and ill-formed UTF-8. The backend is a small stand-in of the test's
own that answers each case with fixed bytes."""
import json
import os
import socket
import stat
import tempfile
import textwrap
import unittest

from harness import ShellSession, wait_for

BINARY = os.environ["VELMAR_BINARY"]

BACKEND = textwrap.dedent(r'''
    #!/usr/bin/env python3
    import json, os, secrets, socket, sys, threading

    def piece(name):
        every_ascii = bytes(range(0x80))
        non_ascii = "café € 𝄞 \u2028 \u2029 \ufffd \ufeff \U0010ffff 会議".encode()
        invalid = (b"\x80|\xbf|\xc0\xaf|\xe0\x80\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xf5|\xff|"
                   b"\xe2\x82|\xf0\x9f\x98|\xc3\"|\xe2\\|\xf0\n|\xc3")
        b64 = b'{"mime":"audio/wav","b64":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQ=="}'
        return {"every_ascii": every_ascii, "non_ascii": non_ascii, "invalid": invalid,
                "base64_json": b64, "mixed": every_ascii + invalid + non_ascii,
                "cjk": "会議の記録、".encode() * 4 + invalid}[name]

    def body(name):
        p, out, i = piece(name), bytearray(), 0
        while len(out) < (1 << 20):
            out += b"x" * (i % 9) + p
            i += 1
        return bytes(out + p[: len(p) // 2])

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

CASES = ["base64_json", "every_ascii", "non_ascii", "invalid", "mixed", "cjk"]

PAGE = """
const [path, done] = arguments;
window.__VELMAR__.invoke('backend_request', {method: 'GET', path})
  .then(a => done({status: a.status, body: a.body, keys: Object.keys(a)}), e => done({error: String(e)}));
"""

# The bridge's own channel: a large answer comes as {answer: address}, which
# is read twice here, and an address next to it once.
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


class ShellAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velmar-answers-")
        backend = os.path.join(cls.folder, "backend")
        with open(backend, "w", encoding="utf-8") as f:
            f.write(BACKEND)
        os.chmod(backend, stat.S_IRWXU)
        cls.shell = ShellSession(BINARY, {"VELMAR_BACKEND": backend})
        cls.info = None

        def reported():
            status = cls.shell.invoke("get_backend_info")
            if status[0] == "ok":
                cls.info = status[1]
            return cls.info is not None
        wait_for(reported, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()

    def test_page_text_is_the_direct_fetch_as_text(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        for case in CASES:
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

    def test_a_large_answer_is_read_once_from_its_own_address(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        page = self.shell.execute_async(READ_TWICE, "/case/every_ascii")
        self.assertNotIn("error", page)
        self.assertEqual(page["keys"], ["answer"])
        self.assertRegex(page["address"], r"^ipc://localhost/answer/[0-9a-f]{32}$")
        self.assertEqual(page["first"], 200)
        self.assertEqual(page["again"], 404)
        self.assertEqual(page["other"], 404)

    def test_large_answers_at_once_reach_each_caller(self):
        self.assertIsNotNone(self.info, "the backend never reported")
        page = self.shell.execute_async(BOTH, "/case/cjk", "/case/base64_json")
        self.assertNotIn("error", page)
        self.assertTrue(page["x"] == direct_fetch(self.info, "/case/cjk").decode("utf-8", "replace"))
        self.assertTrue(page["y"] == direct_fetch(self.info, "/case/base64_json").decode())


if __name__ == "__main__":
    unittest.main()
