"""The plugins in the real shell: the opener's link handling, system-wide
shortcuts through X11 key grabs, and the restart through the clean quit path."""
import ctypes
import json
import os
import signal
import stat
import unittest

from harness import ShellSession, WebDriverError, read_event_log, wait_for, xdotool

BINARY = os.environ["VELMAR_BINARY"]
ARTIFACTS = os.environ.get("VELMAR_TEST_ARTIFACTS", "test-artifacts")
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def parent_pid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def processes_running(path, home):
    """Pids whose executable is `path` and whose home is `home` (other tests run
    shells of their own at the same time)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") != path or not alive(int(entry)):
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"HOME={home}".encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def install_default_handler(home, record):
    """A stand-in default handler for web, mail and phone addresses that writes
    each address it is given to `record`."""
    script = os.path.join(home, "record-url")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    schemes = ["http", "https", "mailto", "tel"]
    with open(os.path.join(apps, "velmar-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={script} %u\nNoDisplay=true\n"
                "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for s in schemes:
            f.write(f"x-scheme-handler/{s}=velmar-test-opener.desktop\n")


class OtherXClient:
    """Another X client holding a key grab, as another program would."""

    def __init__(self, display, keysym, modifiers):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                                    ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open the X display")
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(keysym.encode()))
        root = self.x.XDefaultRootWindow(self.display)
        self.x.XGrabKey(self.display, code, modifiers, root, 0, 1, 1)
        self.x.XSync(self.display, 0)

    def close(self):
        self.x.XCloseDisplay(self.display)


CONTROL_MASK, MOD1_MASK = 1 << 2, 1 << 3


class ShellPluginsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ShellSession(BINARY)
        cls.record = os.path.join(cls.shell.home, "opened.txt")
        install_default_handler(cls.shell.home, cls.record)
        assert cls.shell.wait_until("return !!document.querySelector('#app')")

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def click(self, element_id, keys=()):
        """A real pointer click on the element, with the given keys held around it."""
        element = self.shell.cmd("POST", "/element", {"using": "css selector", "value": f"#{element_id}"})
        ref = next(iter(element.values()))
        pause = {"type": "pause", "duration": 0}
        pointer = [{"type": "pointerMove", "origin": {"element-6066-11e4-a52e-4f735466cecf": ref},
                    "x": 0, "y": 0},
                   {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        # One action per tick: the keys go down, the pointer clicks, the keys come up.
        sequences = [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                      "actions": [pause] * len(keys) + pointer + [pause] * len(keys)}]
        if keys:
            sequences.append({"type": "key", "id": "keys", "actions":
                              [{"type": "keyDown", "value": k} for k in keys] + [pause] * len(pointer)
                              + [{"type": "keyUp", "value": k} for k in keys]})
        self.shell.cmd("POST", "/actions", {"actions": sequences})

    def test_link_clicks_that_leave_the_page_go_to_the_desktop(self):
        shell = self.shell
        shell.execute(
            "const box = document.createElement('div');"
            "box.style = 'position:fixed;top:40px;left:40px;z-index:99999;background:#fff;padding:8px';"
            "box.innerHTML = '<a id=blank href=\"https://example.com/blank\" target=_blank>blank</a><br>"
            "<a id=ctrl href=\"https://example.com/ctrl\">ctrl</a><br>"
            "<a id=same href=\"#same-page\">same</a><br>"
            "<a id=file href=\"file:///etc/passwd\" target=_blank>file</a><br>"
            "<a id=handled href=\"https://example.com/handled\" target=_blank>handled</a>';"
            "document.body.appendChild(box);"
            "document.getElementById('handled').addEventListener('click', e => e.preventDefault());")
        self.click("blank")
        self.click("ctrl", keys=["\ue009"])  # Control
        self.click("same")
        self.click("file")
        self.click("handled")
        self.assertTrue(wait_for(lambda: len(self.opened()) >= 2, timeout=10), self.opened())
        # Nothing else arrives later.
        wait_for(lambda: False, timeout=1)
        self.assertEqual(sorted(self.opened()), ["https://example.com/blank", "https://example.com/ctrl"])
        # The window stayed on the app; the same-page link was followed inside it.
        self.assertEqual(shell.url(), "velmar://localhost/index.html#same-page")

    def test_open_url_checks_scope_and_refuses_a_chosen_program(self):
        self.assertEqual(self.shell.invoke("plugin:opener|open_url", {"url": "tel:+15550100"}), ("ok", None))
        self.assertTrue(wait_for(lambda: "tel:+15550100" in self.opened(), timeout=10))
        self.assertEqual(self.shell.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         ("err", "Not allowed to open url file:///etc/passwd"))
        status, text = self.shell.invoke("plugin:opener|open_url",
                                         {"url": "https://example.com/x", "with": "firefox"})
        self.assertEqual(status, "err")
        self.assertIn("with firefox", text)
        self.assertNotIn("https://example.com/x", self.opened())

    def test_shortcuts_are_system_wide_and_say_why_they_fail(self):
        shell = self.shell
        shell.execute("window.__shortcut = [];"
                      "window.__VELMAR__.listen('shortcut:test', e => window.__shortcut.push(e));")
        self.assertEqual(shell.invoke("plugin:global-shortcut|register",
                                      {"shortcut": "CommandOrControl+Alt+M", "channel": "shortcut:test"}),
                         ("ok", None))
        # The window need not have the focus: the key goes to the root window's grab.
        pressed = xdotool(shell.xvfb.display, "key", "ctrl+alt+m")
        self.assertTrue(shell.wait_until("return window.__shortcut.length >= 2"),
                        f"heard {shell.execute('return window.__shortcut')}; xdotool: {pressed}")
        self.assertEqual(shell.execute("return window.__shortcut"), [
            {"shortcut": "CommandOrControl+Alt+M", "state": "Pressed"},
            {"shortcut": "CommandOrControl+Alt+M", "state": "Released"}])
        # Once released, the key combination belongs to nobody again.
        self.assertEqual(shell.invoke("plugin:global-shortcut|unregister",
                                      {"shortcut": "CommandOrControl+Alt+M"}), ("ok", None))
        heard = len(shell.execute("return window.__shortcut"))
        xdotool(shell.xvfb.display, "key", "ctrl+alt+m")
        wait_for(lambda: False, timeout=1)
        self.assertEqual(len(shell.execute("return window.__shortcut")), heard)

        other = OtherXClient(shell.xvfb.display, "q", CONTROL_MASK | MOD1_MASK)
        try:
            status, text = shell.invoke("plugin:global-shortcut|register",
                                        {"shortcut": "CommandOrControl+Alt+Q", "channel": "shortcut:test"})
            self.assertEqual(status, "err")
            self.assertIn("another application already uses this key combination", text)
        finally:
            other.close()
        status, text = shell.invoke("plugin:global-shortcut|register",
                                    {"shortcut": "Shift+A", "channel": "shortcut:test"})
        self.assertEqual(status, "err")
        self.assertIn("Shift alone", text)
        self.assertEqual(shell.invoke("plugin:global-shortcut|unregister", {"shortcut": "Alt+F7"}),
                         ("ok", None))
        self.assertEqual(shell.invoke("plugin:global-shortcut|register",
                                      {"shortcut": "Alt+F7", "channel": "no spaces <here>"}),
                         ("err", "invalid argument channel of command plugin:global-shortcut|register"))


class ShellRestartTest(unittest.TestCase):
    def test_restart_starts_a_new_clean_copy(self):
        shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": DEVBACKEND})
        new_pids = []
        try:
            info = shell.execute_async(
                "const done = arguments[0];"
                "window.__VELMAR__.invoke('get_backend_info').then(done, e => done(String(e)));")
            old_backend = info["pid"]
            old_shell = parent_pid(old_backend)
            self.assertEqual(os.readlink(f"/proc/{old_shell}/exe"), os.path.abspath(BINARY))
            # The answer may or may not arrive before the window goes away.
            try:
                shell.execute("window.__VELMAR__.invoke('plugin:process|restart').catch(() => {});")
            except WebDriverError:
                pass  # the window may be gone before the driver hears back

            self.assertTrue(wait_for(lambda: not alive(old_shell), timeout=20), "the old shell did not end")
            self.assertFalse(alive(old_backend), "the old backend outlived its shell")
            binary = os.path.abspath(BINARY)
            new_pids = wait_for(lambda: [p for p in processes_running(binary, shell.home) if p != old_shell],
                                timeout=20)
            self.assertTrue(new_pids, "no new copy started")
            self.assertEqual(len(new_pids), 1)
            new_shell = new_pids[0]

            def events(name):
                return [e for e in read_event_log(shell.home) if e["event"] == name]

            self.assertTrue(wait_for(lambda: len(events("app_start")) == 2, timeout=20), events("app_start"))
            # The old copy quit cleanly (the quit and its exit event each log
            # "app_quit"), so the new one found a clean exit and no copy in its way.
            quits = len(events("app_quit"))
            self.assertGreaterEqual(quits, 1)
            self.assertEqual(events("app_instance_blocked"), [])
            self.assertEqual(events("previous_crash_detected"), [])
            runtime = os.path.join(shell.home, ".local", "share", "io.velmar.desktop", "backend-runtime.json")

            def new_backend():
                try:
                    with open(runtime) as f:
                        pid = json.load(f).get("pid")
                except (OSError, ValueError):
                    return None
                return pid if pid and pid != old_backend and alive(pid) else None

            backend = wait_for(new_backend, timeout=20)
            self.assertTrue(backend, "the new copy did not start its backend")
            self.assertEqual(parent_pid(backend), new_shell)

            os.kill(new_shell, signal.SIGTERM)
            self.assertTrue(wait_for(lambda: not alive(new_shell), timeout=20))
            self.assertTrue(wait_for(lambda: not alive(backend), timeout=10), "the backend outlived the shell")
            self.assertGreater(len(events("app_quit")), quits)
            marker = os.path.join(shell.home, ".config", "vi-vivurovad", "crash", "session.lock")
            self.assertFalse(os.path.exists(marker))
            new_pids = []
        finally:
            for pid in new_pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shell.close()


if __name__ == "__main__":
    unittest.main()
