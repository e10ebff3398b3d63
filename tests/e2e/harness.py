"""Drives the real shell: a private X server, WebKitWebDriver and a throwaway home."""
import base64
import json
import re
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Xvfb:
    """An X server on a display number of its own choosing (no races between tests)."""

    def __init__(self, size="1280x800x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class WebDriverError(Exception):
    pass


class ShellSession:
    """One WebDriver session whose browser is the velmar binary itself."""

    def __init__(self, binary, env_overrides=None, cwd=None):
        self.home = tempfile.mkdtemp(prefix="velmar-e2e-")
        self.xvfb = Xvfb()
        env = shell_environment(self.home, self.xvfb.display, env_overrides)
        self.env = env
        self.port = free_port()
        # The driver starts the shell in its own working folder.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_for_driver()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary), "args": ["--automation"]}}}}
        self.session_id = self._call("POST", "/session", caps)["sessionId"]

    def _wait_for_driver(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read())
        except urllib.error.HTTPError as err:
            payload = json.loads(err.read())
            raise WebDriverError(payload.get("value"))
        return payload["value"]

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.session_id}{path}", body)

    def title(self):
        return self.cmd("GET", "/title")

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls the page's bridge; returns ("ok", value) or ("err", text)."""
        result = self.execute_async(
            "const [name, args, done] = arguments;"
            "window.__VELMAR__.invoke(name, args).then("
            "  v => done({ok: true, value: v}), e => done({ok: false, error: e}));",
            name, args if args is not None else {})
        return ("ok", result["value"]) if result["ok"] else ("err", result["error"])

    def wait_until(self, script, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.execute(script):
                return True
            time.sleep(0.1)
        return False

    # The shell draws its page without compositing, and WebKit's drawing
    # there answers WebDriver's screenshot only after the page's next paint:
    # a page that has been still for a few seconds never paints again, and the
    # screenshot would wait for good. A one-pixel mark whose opacity changes
    # on every frame, too faint to show, gives it that paint while it is taken.
    _PAINT = """
    const mark = document.createElement('div');
    mark.id = '__velmar_paint';
    mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;' +
      'background:#000;z-index:2147483647;opacity:0.001';
    document.documentElement.append(mark);
    let frame = 0;
    (function tick() {
      if (!mark.isConnected) return;
      mark.style.opacity = frame++ % 2 ? '0.001' : '0.002';
      requestAnimationFrame(tick);
    })();
    return true;"""

    def screenshot_png(self):
        self.execute(self._PAINT)
        try:
            return base64.b64decode(self.cmd("GET", "/screenshot"))
        finally:
            self.execute("document.getElementById('__velmar_paint')?.remove(); return true;")

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        png = self.screenshot_png()
        with open(path, "wb") as f:
            f.write(png)

    def event_log(self):
        return read_event_log(self.home)

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session_id}", timeout=15)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.xvfb.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def shell_environment(home, display, extra=None):
    """The environment of a shell run in a throwaway home, without the caller's product variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELMAR_", "VI_VIVUROVAD_")) and k not in ("APPDATA", "LOCALAPPDATA")}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "DISPLAY": display,
    })
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra or {})
    return env


def read_event_log(home):
    path = os.path.join(home, ".config", "vi-vivurovad", "logs", "shell-events.jsonl")
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(name))
        except (OSError, ValueError, IndexError):
            pass
    return found


def session_shell_pid(session, binary):
    """The shell that WebKitWebDriver started for `session` from `binary`."""
    binary = os.path.realpath(binary)
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.path.realpath(f"/proc/{name}/exe") == binary:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if session.home.encode() in f.read():
                        return int(name)
        except OSError:
            pass
    raise RuntimeError("the shell's process was not found")


def web_process_pid(shell):
    """The web process (the page's) of the shell `shell`."""
    for pid in children(shell):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"WebKitWebProcess" in f.read():
                return pid
    raise RuntimeError("the shell's web process was not found")


def wait_for(predicate, timeout=15.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def xdotool(display, *args, timeout=15):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=timeout)


def dismiss_message_box(display, pid, title, timeout=20.0):
    """Finds the window titled `title` of process `pid` and presses its default button."""
    pattern = "^" + re.escape(title) + "$"

    def find():
        found = xdotool(display, "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", pattern)
        ids = found.stdout.split()
        return ids[-1] if ids else None

    window = wait_for(find, timeout)
    if not window:
        raise AssertionError(f"no window {title!r} from process {pid}")
    time.sleep(0.3)
    xdotool(display, "windowfocus", window)
    xdotool(display, "key", "--clearmodifiers", "Return")
    return window


