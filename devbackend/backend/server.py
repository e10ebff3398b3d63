"""Stand-in backend: `python -m backend.server --token-file PATH`.

Listens on a free loopback port, checks a random bearer token on every request
and, once it listens, tells the shell where it is through the runtime file.
Environment knobs for tests are described in README.md.
"""
import argparse
import hmac
import json
import os
import secrets
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .api import Api, ApiError, new_state
from .chaos import Chaos
from .common import Encoded

PREFIX = "VELMAR_DEVBACKEND_"
MAX_BODY = 10 * 1024 * 1024
# Fixed record of the web UI's development mode (outside the shell).
DEV_PORT = 8765
DEV_TOKEN = "dev-local"


def knob(name, default=None):
    value = os.environ.get(PREFIX + name)
    return default if value is None or value == "" else value


def knob_float(name, default=None):
    value = knob(name)
    if value is None:
        return default
    try:
        return float(value)
    except ValueError:
        raise SystemExit("%s%s must be a number, not %r" % (PREFIX, name, value)) from None


def default_data_dir():
    """A fresh, unguessable folder name in the temporary directory. Nothing is made
    there until something is written (an export creates it), so the many runs
    that write nothing, and end by being killed, leave nothing behind."""
    return os.path.join(tempfile.gettempdir(), "velmar-devbackend-" + secrets.token_hex(16))


def log(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def write_runtime_file(path, record, invalid=False):
    """Writes the file next to its final place, then renames it over (atomic)."""
    folder = os.path.dirname(os.path.abspath(path)) or "."
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".backend-runtime-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            if invalid:
                f.write('{"host": "%s", "port": "not a port"' % record["host"])
            else:
                json.dump(record, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def allowed_origin(origin):
    """Only the UI's development server on this machine may call across origins."""
    if not origin:
        return None
    parsed = urllib.parse.urlsplit(origin)
    if parsed.scheme in ("http", "https") and parsed.hostname in ("localhost", "127.0.0.1"):
        return origin
    return None


class Handler(BaseHTTPRequestHandler):
    def version_string(self):
        return "velmar-devbackend"

    def log_message(self, fmt, *args):  # replaced by log_request_line
        pass

    def log_request_line(self, status, started):
        path = urllib.parse.urlsplit(self.path).path
        log('%s "%s %s" %d %.1fms' % (self.client_address[0], self.command, path, status,
                                     (time.monotonic() - started) * 1000))

    def send_json(self, status, value, started):
        if value is None:
            data = b""
        elif isinstance(value, Encoded):
            data = value.data
        else:
            data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        origin = allowed_origin(self.headers.get("Origin"))
        if origin:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")
        if value is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True
        self.log_request_line(status, started)

    def authorized(self):
        header = self.headers.get("Authorization", "")
        expected = "Bearer " + self.server.token
        return hmac.compare_digest(header.encode("utf-8", "replace"), expected.encode("utf-8"))

    def do_OPTIONS(self):
        started = time.monotonic()
        self.send_response(204)
        origin = allowed_origin(self.headers.get("Origin"))
        if origin:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
            self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.log_request_line(204, started)

    def handle_api(self):
        started = time.monotonic()
        delay = self.server.response_delay
        if delay:
            time.sleep(delay)
        if not self.authorized():
            self.send_json(401, {"detail": "unauthorized"}, started)
            return
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            self.send_json(400, {"detail": "bad Content-Length"}, started)
            return
        if length < 0 or length > MAX_BODY:
            self.send_json(413, {"detail": "body too large"}, started)
            return
        raw = self.rfile.read(length) if length else b""
        body = None
        if raw.strip():
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                self.send_json(400, {"detail": "invalid JSON body"}, started)
                return
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if len(path) > 1 and path.endswith("/"):
            path = path[:-1]
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        chaos = self.server.chaos
        if path == "/dev/chaos":
            if self.command == "POST" and isinstance(body, dict):
                chaos.configure(body)
            self.send_json(200, chaos.report(), started)
            return
        fate = None
        if not path.startswith("/dev/") and self.headers.get("X-Velmar-Direct") != "1":
            fate = chaos.begin(self.command, path, body)
        status = 500
        try:
            faulted = chaos.before(fate) if fate else None
            if faulted:
                status, value = faulted
            else:
                status, value = self.answer(path, query, body,
                                            (lambda: chaos.applied(fate)) if fate else None)
                if fate:
                    value = chaos.after(fate, status, value)
            self.send_json(status, value, started)
        finally:
            if fate:
                chaos.end(fate, status)

    def answer(self, path, query, body, applied=None):
        try:
            return self.server.api.handle(self.command, path, query, body, applied)
        except ApiError as e:
            return e.status, {"detail": e.detail}
        except Exception as e:  # a bug here must not take the server down
            log("error in %s %s: %s" % (self.command, path, type(e).__name__))
            return 500, {"detail": "internal error"}

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_api


def supervisor_alive(pid):
    """False once `pid` has ended (a zombie counts as ended)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return True


def watch_supervisor(pid, interval=0.25):
    """Ends this process once the shell that started it is gone: a backend the
    shell supervises must never outlive it. When the shell is the parent, a
    change of parent also counts (its id may be reused)."""
    was_parent = os.getppid() == pid
    def watch():
        while supervisor_alive(pid) and (not was_parent or os.getppid() == pid):
            time.sleep(interval)
        try:
            log("supervisor %d is gone; exiting" % pid)
        except OSError:
            pass  # the supervisor held the other end of our output
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # The shell relays many page requests at once; the default backlog of 5
    # drops connections and makes clients wait for a retransmit.
    request_queue_size = 128
    allow_reuse_address = False


def main(argv=None):
    parser = argparse.ArgumentParser(prog="backend.server", description=__doc__.splitlines()[0])
    parser.add_argument("--token-file", required=True, help="where to write the runtime file")
    parser.add_argument("--dev", action="store_true",
                        help="listen on %d with the UI's development token" % DEV_PORT)
    args = parser.parse_args(argv)

    exit_after = knob_float("EXIT_AFTER")
    exit_code = int(knob_float("EXIT_CODE", 1))
    report_delay = knob_float("REPORT_DELAY", 0.0)
    never_report = knob("NEVER_REPORT") == "1"
    invalid_runtime = knob("INVALID_RUNTIME") == "1"

    port = DEV_PORT if args.dev else 0
    # Common server frameworks set SO_REUSEADDR: once such a backend has gone,
    # its port can be bound again at once, by anyone, while its old
    # connections linger.
    Server.allow_reuse_address = knob("REUSE_ADDRESS") == "1"
    server = Server(("127.0.0.1", port), Handler)
    server.token = DEV_TOKEN if args.dev else secrets.token_urlsafe(32)
    server.response_delay = knob_float("RESPONSE_DELAY", 0.0)
    seed = knob("CHAOS_SEED")
    server.chaos = Chaos(seed, knob_float("CHAOS_MAX_DELAY_MS", 1500.0),
                         knob_float("CHAOS_FAILURES", 0.1))
    data_dir = knob("DATA_DIR") or default_data_dir()
    server.api = Api(new_state(data_dir, os.environ.get("VELMAR_LOG_DIR")))
    host, port = server.server_address[:2]
    log("velmar-devbackend listening on %s:%d (pid %d)" % (host, port, os.getpid()))

    supervisor = os.environ.get("VELMAR_SUPERVISOR_PID", "")
    if supervisor.isdigit() and int(supervisor) > 0:
        watch_supervisor(int(supervisor))

    if exit_after is not None:
        def leave():
            time.sleep(exit_after)
            log("exiting with code %d as asked" % exit_code)
            sys.stdout.flush()
            os._exit(exit_code)
        threading.Thread(target=leave, daemon=True).start()

    record = {"host": host, "port": port, "token": server.token, "pid": os.getpid()}

    def report():
        if report_delay:
            time.sleep(report_delay)
        write_runtime_file(args.token_file, record, invalid=invalid_runtime)
        log("runtime file written to %s" % args.token_file)

    if not never_report:
        threading.Thread(target=report, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
