"""The whole product: the real shell shows the task board from its embedded page, and a
to-do is approved and run through the real relay against the stand-in backend."""
import json
import os
import time
import unittest

from harness import ShellSession

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.join(os.path.dirname(__file__), "..", "..", "devbackend")
ARTIFACTS = os.environ.get("VELMAR_TEST_ARTIFACTS", "/tmp/velmar-test-artifacts")
CSS = "css selector"


class TaskBoardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": os.path.abspath(DEVBACKEND)})

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()

    def click(self, selector):
        """A real click through WebDriver (the element must be shown and enabled)."""
        element = self.shell.cmd("POST", "/element", {"using": CSS, "value": selector})
        element_id = next(iter(element.values()))
        self.shell.cmd("POST", f"/element/{element_id}/click", {})

    def button_in(self, card_selector, label):
        """A selector for the button of that label inside the card (marked for the click)."""
        found = self.shell.execute(
            "const [sel, label] = arguments;"
            "const card = document.querySelector(sel);"
            "const b = card && [...card.querySelectorAll('button')]"
            "  .find(x => x.textContent.trim() === label);"
            "if (!b) return false;"
            "document.querySelectorAll('[data-e2e-target]').forEach(e =>"
            "  e.removeAttribute('data-e2e-target'));"
            "b.setAttribute('data-e2e-target', '1'); return true;", card_selector, label)
        self.assertTrue(found, f"no {label!r} button in {card_selector}")
        return "[data-e2e-target]"

    def in_column(self, column, task_id):
        return (f"return !!document.querySelector("
                f"'[data-testid=\"column-{column}\"] [data-task-id=\"{task_id}\"]')")

    def backend_task(self, task_id):
        status, answer = self.shell.invoke("backend_request",
                                           {"method": "GET", "path": "/tasks", "body": None})
        self.assertEqual(status, "ok", answer)
        tasks = json.loads(answer["body"])["tasks"]
        return next(t for t in tasks if t["id"] == task_id)

    def test_approve_and_run_a_task(self):
        shell = self.shell
        card = '[data-task-id="t-107"]'
        self.assertTrue(shell.wait_until(self.in_column("pending", "t-107"), timeout=60),
                        "the board did not show the pending to-do")
        self.click(self.button_in(card, "Approve"))
        self.assertTrue(shell.wait_until(self.in_column("approved", "t-107"), timeout=20))
        self.assertEqual(self.backend_task("t-107")["status"], "approved")

        self.click(self.button_in(card, "Execute"))
        self.assertTrue(shell.wait_until(self.in_column("executed", "t-107"), timeout=20))
        self.assertTrue(shell.wait_until(
            f"return document.querySelector('{card}').textContent"
            ".includes('This was a dry run — nothing was actually created.')", timeout=10))
        task = self.backend_task("t-107")
        self.assertEqual(task["status"], "executed")
        self.assertEqual(task["execution_result"]["result"]["would_call"], "create_issue")
        time.sleep(1)  # let the last change be painted before the picture
        shell.screenshot(os.path.join(ARTIFACTS, "e2e", "task-board.png"))
        shown = shell.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.width, r.height, r.top];", card)
        self.assertGreater(shown[1], 0, shown)


if __name__ == "__main__":
    unittest.main()
