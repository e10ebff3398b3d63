"""The real shell on a first run: the setup wizard, through the relay, with a cloud provider."""
import json
import os
import time
import unittest

from harness import ShellSession

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.join(os.path.dirname(__file__), "..", "..", "devbackend")
ARTIFACTS = os.environ.get("VELMAR_TEST_ARTIFACTS", "/tmp/velmar-e2e-artifacts")

CLICK = """
const [text] = arguments;
const button = [...document.querySelectorAll('button')]
  .find(b => b.textContent.trim() === text && !b.disabled);
if (!button) return false;
button.click();
return true;
"""


class OnboardingTest(unittest.TestCase):
    def setUp(self):
        self.shell = ShellSession(BINARY, {
            "VELMAR_PROJECT_ROOT": os.path.abspath(DEVBACKEND),
            "VELMAR_DEVBACKEND_ONBOARDING": "pending",
        })

    def tearDown(self):
        self.shell.close()

    def backend(self, method, path, body=None):
        status, value = self.shell.invoke("backend_request", {
            "method": method, "path": path, "body": None if body is None else json.dumps(body)})
        self.assertEqual(status, "ok", value)
        self.assertEqual(value["status"], 200, value)
        return json.loads(value["body"])

    def click(self, text, timeout=15.0):
        ok = self.shell.wait_until(
            f"return (() => {{ {CLICK} }})();".replace("arguments", json.dumps([text])), timeout)
        self.assertTrue(ok, f"no enabled button {text!r}")

    def has_text(self, text, timeout=15.0):
        return self.shell.wait_until(
            f"return document.body.innerText.includes({json.dumps(text)});", timeout)

    def test_first_run_with_a_cloud_provider(self):
        s = self.shell
        self.assertTrue(s.wait_until(
            "return !!document.querySelector('[data-testid=onboarding]');", 30),
            "the wizard did not show")
        self.assertTrue(self.has_text("Choose how to use AI"))
        self.click("ChatGPT — Codex")
        self.assertTrue(self.has_text("Set up cloud AI"))
        self.assertTrue(self.has_text("Codex account connection"))
        time.sleep(0.5)  # the window paints the new step before it is shot
        s.screenshot(os.path.join(ARTIFACTS, "e2e", "onboarding-cloud.png"))
        self.click("Continue without local AI")
        self.assertTrue(s.wait_until(
            "return !document.querySelector('[data-testid=onboarding]');", 15),
            "the wizard stayed")
        # Saved through the real relay, and done for good.
        self.assertIs(self.backend("GET", "/config/onboarding")["completed"], True)
        llm = self.backend("GET", "/config/llm")
        self.assertEqual((llm["provider"], llm["managed_local"]), ("codex", False))
        # The first finished setup offers to keep meetings.
        self.assertTrue(self.has_text("Your meetings aren't being saved yet"))
        time.sleep(0.5)
        s.screenshot(os.path.join(ARTIFACTS, "e2e", "onboarding-finished.png"))
        # A reload does not bring the wizard back.
        s.execute("location.reload();")
        self.assertTrue(s.wait_until(
            "return document.querySelector('main')?.dataset.connection === 'connected';", 30))
        self.assertFalse(s.wait_until(
            "return !!document.querySelector('[data-testid=onboarding]');", 2))


if __name__ == "__main__":
    unittest.main()
