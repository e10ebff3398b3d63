"""A setting changed just before the shell quits is still saved: the page ends first and
writes the edit it was still holding, and the backend answers it before it is stopped."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ShellSession, read_event_log, wait_for, xdotool

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))


class ShellQuitSavesTest(unittest.TestCase):
    def setUp(self):
        # The stand-in leaves each saved group here, to be read once it has gone.
        self.saved = tempfile.mkdtemp(prefix="velmar-saved-")
        self.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": DEVBACKEND,
                                           "VELMAR_DEVBACKEND_SAVED_CONFIG": self.saved})
        self.trayer = None

    def tearDown(self):
        if self.trayer:
            self.trayer.terminate()
            self.trayer.wait()
        self.shell.close()
        shutil.rmtree(self.saved, ignore_errors=True)

    def shell_pid(self):
        """The shell the driver started (its only child named after the binary)."""
        name = os.path.basename(BINARY)[:15]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            if comm == name and int(stat.rsplit(")", 1)[1].split()[1]) == self.shell.driver.pid:
                return int(entry)
        return None

    def saved_storage(self):
        """The storage group as the last PUT left it, or None when there was none."""
        try:
            with open(os.path.join(self.saved, "storage.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def backend_quiet(self, still=1.5, timeout=30):
        """Waits until no request but the recording poll has reached the backend for `still` s."""
        path = os.path.join(self.shell.home, ".config", "vi-vivurovad", "logs", "backend.log")

        def requests():
            with open(path, encoding="utf-8") as f:
                return sum(1 for line in f if '"' in line and "/recording/status" not in line)

        deadline = time.monotonic() + timeout
        seen, since = requests(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = requests()
            if now != seen:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since >= still:
                return True
        return False

    def stored_storage(self):
        status, answer = self.shell.invoke("backend_request",
                                           {"method": "GET", "path": "/config/storage", "body": None})
        self.assertEqual(status, "ok", answer)
        return json.loads(answer["body"])

    def open_storage_settings(self):
        shell = self.shell
        self.assertTrue(wait_for(lambda: any(l["event"] == "backend_ready" for l in shell.event_log()),
                                 timeout=60))
        self.assertTrue(shell.wait_until(
            "const b = document.querySelector('button[aria-label=\"Settings\"]');"
            "if (!b) return false; b.click(); return true;", timeout=60))
        self.assertTrue(shell.wait_until(
            "const nav = document.querySelector('nav[aria-label=\"Settings sections\"]');"
            "const b = nav && [...nav.querySelectorAll('button')]"
            "  .find(x => x.textContent.includes('Recording & Storage'));"
            "if (!b) return false; b.click(); return true;", timeout=30))
        self.assertTrue(shell.wait_until(
            "const s = document.getElementById('save-transcripts');"
            "return !!s && !s.disabled;", timeout=30))
        # Every load and re-read of the section ends first (a re-read that answers after
        # the edit is the page's own matter, not the quit's).
        self.assertTrue(self.backend_quiet(), "the page kept reading its settings")
        self.assertFalse(self.stored_storage()["save_transcripts"])
        self.assertIsNone(self.saved_storage())
        # A first edit saved in its own time shows that the page takes edits now.
        self.toggle("save-recordings")
        self.assertTrue(wait_for(lambda: (self.saved_storage() or {}).get("save_recordings"), timeout=10),
                        "the first edit was not saved")

    def toggle(self, switch_id):
        checked = self.shell.execute(
            "const s = document.getElementById(arguments[0]); s.click();"
            "return s.getAttribute('aria-checked') ?? String(s.checked);", switch_id)
        self.assertEqual(checked, "true")

    def toggle_save_transcripts(self):
        self.toggle("save-transcripts")
        # The edit waits 500 ms for more before its save; it must still be waiting.
        self.assertFalse(self.saved_storage()["save_transcripts"], "saved before the quit: nothing left to test")

    def expect_saved_and_clean_exit(self, pid):
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20),
                        "the shell did not end")
        saved = self.saved_storage()
        self.assertIsNotNone(saved, "the edit never reached the backend")
        self.assertTrue(saved["save_transcripts"])
        self.assertTrue(saved["save_recordings"])
        events = [l["event"] for l in self.shell.event_log()]
        self.assertEqual(events.count("app_quit"), 2, events)
        self.assertFalse(os.path.exists(
            os.path.join(self.shell.home, ".config", "vi-vivurovad", "crash", "session.lock")))

    def test_an_edit_right_before_tray_quit_is_saved(self):
        self.open_storage_settings()
        pid = self.shell_pid()
        self.assertIsNotNone(pid)
        env = dict(os.environ, DISPLAY=self.shell.xvfb.display)
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--expand", "false"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def tray_icon():
            ids = xdotool(self.shell.xvfb.display, "search", "--onlyvisible", "--class", "trayer").stdout.split()
            return ids[0] if ids else None

        icon = wait_for(tray_icon, timeout=10)
        self.assertIsNotNone(icon, "no tray host window")
        time.sleep(1.0)  # the icon docks
        xdotool(self.shell.xvfb.display, "mousemove", "--window", icon, "10", "10")
        xdotool(self.shell.xvfb.display, "click", "3")
        time.sleep(0.5)  # the menu is open: the window has already lost the focus
        xdotool(self.shell.xvfb.display, "key", "Up")  # the last item: "Quit"

        self.toggle_save_transcripts()
        xdotool(self.shell.xvfb.display, "key", "Return")
        self.expect_saved_and_clean_exit(pid)

    def test_an_edit_right_before_a_termination_request_is_saved(self):
        self.open_storage_settings()
        pid = self.shell_pid()
        self.assertIsNotNone(pid)
        self.toggle_save_transcripts()
        os.kill(pid, signal.SIGTERM)  # the session's quit is the tray's Quit
        self.expect_saved_and_clean_exit(pid)

    def test_a_name_still_being_typed_at_a_termination_request_is_saved(self):
        """The names field saves when it is left; the quit leaves it for the user."""
        shell = self.shell
        self.open_storage_settings()
        self.assertTrue(shell.wait_until(
            "const nav = document.querySelector('nav[aria-label=\"Settings sections\"]');"
            "const b = nav && [...nav.querySelectorAll('button')]"
            "  .find(x => x.textContent.includes('Voice Triggers'));"
            "if (!b) return false; b.click(); return true;", timeout=30))
        self.assertTrue(shell.wait_until(
            "const f = document.getElementById('user-names'); return !!f && !f.disabled;", timeout=30))
        self.assertTrue(self.backend_quiet(), "the page kept reading its settings")
        pid = self.shell_pid()
        self.assertIsNotNone(pid)
        # Typed, the field still focused: no change event, so no save asked for yet.
        shell.execute(
            "const f = document.getElementById('user-names'); f.focus();"
            "f.value = 'Sam, Sammy'; f.dispatchEvent(new Event('input', {bubbles: true}));")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20),
                        "the shell did not end")
        try:
            with open(os.path.join(self.saved, "triggers.json"), encoding="utf-8") as f:
                saved = json.load(f)
        except FileNotFoundError:
            saved = None
        self.assertIsNotNone(saved, "the names never reached the backend")
        self.assertEqual(saved["user_names"], ["Sam", "Sammy"])


if __name__ == "__main__":
    unittest.main()
