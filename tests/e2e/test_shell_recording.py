"""The real shell with the stand-in backend: record a meeting, stop, open the session, play it."""
import json
import os
import unittest

from harness import ShellSession

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.join(os.path.dirname(__file__), "..", "..", "devbackend")
ARTIFACTS = os.path.join(os.environ.get("VELMAR_TEST_ARTIFACTS", "/tmp/velmar-e2e-artifacts"), "e2e")

# Clicks the first enabled button whose text (or accessible label) is exactly the name.
CLICK = """
const name = %s;
const b = [...document.querySelectorAll('button')].find(
  (x) => x.textContent.trim() === name || x.getAttribute('aria-label') === name);
if (!b || b.disabled) return false;
b.click();
return true;
"""


class ShellRecordingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ShellSession(BINARY, {
            "VELMAR_PROJECT_ROOT": os.path.abspath(DEVBACKEND),
            "VELMAR_DEVBACKEND_RECORDING_STEP_MS": "200",
        })

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()

    def click(self, name, timeout=15):
        ok = self.shell.wait_until(CLICK % json.dumps(name), timeout)
        self.assertTrue(ok, f"button {name!r} to click")

    def text_shown(self, text, timeout=15):
        return self.shell.wait_until(
            "return document.body.innerText.includes(%s);" % json.dumps(text), timeout)

    def test_record_stop_open_and_play(self):
        s = self.shell
        self.assertTrue(s.wait_until(
            "return !!document.querySelector('main[data-connection=\"connected\"]');", 40),
            "the page connected to the backend through the shell")
        self.click("Record")
        self.assertTrue(self.text_shown("Can you send the revised budget to Priya by Friday?"),
                        "live lines arrived through the relay")
        self.assertTrue(self.text_shown("Recording"))
        self.click("Stop")
        self.assertTrue(self.text_shown("Transcript saved"), "the stop was confirmed")

        self.click("Sessions")
        self.assertTrue(s.wait_until(
            "return [...document.querySelectorAll('aside button')].length > 0;"))
        # The newest session is the one just recorded (ids sort by time).
        opened = s.execute(
            "const ids = [...document.querySelectorAll('[data-session]')].map(e => e.dataset.session)"
            "  .filter(id => id.startsWith('20') && !id.startsWith('2025')).sort();"
            "const li = document.querySelector(`[data-session=\"${ids.at(-1)}\"]`);"
            "li.querySelector('div button').click(); return ids.at(-1);")
        self.assertTrue(opened)
        self.assertTrue(self.text_shown("Okay, let's get started with the budget review."),
                        "the saved transcript of the recording")
        self.click("Play recording")
        self.assertTrue(s.wait_until(
            "const a = document.querySelector('[data-testid=\"player-audio\"]');"
            "return !!a && a.src.startsWith('blob:') && a.readyState >= 1 && a.duration > 0;", 30),
            "the recording loaded into the audio element")
        playing = s.execute_async(
            "const done = arguments[0];"
            "const a = document.querySelector('[data-testid=\"player-audio\"]');"
            "a.muted = true;"
            "a.play().then(() => setTimeout(() => done(a.currentTime), 700), e => done('err ' + e));")
        s.screenshot(os.path.join(ARTIFACTS, "shell-session-playing.png"))
        self.assertIsInstance(playing, (int, float), playing)
        self.assertGreater(playing, 0, "the audio element plays")


if __name__ == "__main__":
    unittest.main()
