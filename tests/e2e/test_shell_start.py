"""Starts of the real binary that end early: a backend that cannot launch, a second copy."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import Xvfb, dismiss_message_box, read_event_log, shell_environment, wait_for, xdotool

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))


class ShellStartTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velmar-start-")
        self.xvfb = Xvfb()
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        self.xvfb.stop()

    def start(self, extra=None):
        proc = subprocess.Popen([BINARY], env=shell_environment(self.home, self.xvfb.display, extra),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(proc)
        return proc

    def marker(self):
        return os.path.join(self.home, ".config", "vi-vivurovad", "crash", "session.lock")

    def test_backend_that_cannot_launch(self):
        proc = self.start({"VELMAR_BACKEND": "/nonexistent/velmar-backend"})
        dismiss_message_box(self.xvfb.display, proc.pid, "Velmar could not start")
        self.assertEqual(proc.wait(15), 1)
        events = [(line["event"], line.get("fields")) for line in read_event_log(self.home)]
        names = [name for name, _ in events]
        tail = names[names.index("sidecar_spawn_failed"):]
        self.assertEqual(tail, ["sidecar_spawn_failed", "startup_failed", "app_quit"])
        failed = dict(events)["sidecar_spawn_failed"]
        self.assertEqual(failed["backend"], "sidecar:/nonexistent/velmar-backend")
        self.assertIn("(os error 2)", failed["error"])
        message = dict(events)["startup_failed"]["message"]
        self.assertTrue(message.startswith("Failed to start the backend (sidecar:/nonexistent/velmar-backend): "))
        self.assertFalse(os.path.exists(self.marker()))

    def test_second_copy_refuses_to_start(self):
        first = self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND})
        self.assertTrue(wait_for(lambda: any(l["event"] == "backend_ready" for l in read_event_log(self.home)),
                                 timeout=30))
        with open(self.marker()) as f:
            marker_before = f.read()

        second = self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND})
        dismiss_message_box(self.xvfb.display, second.pid, "Velmar")
        self.assertEqual(second.wait(15), 0)
        self.assertIsNone(first.poll())
        blocked = [l for l in read_event_log(self.home) if l["event"] == "app_instance_blocked"]
        self.assertEqual(len(blocked), 1)
        self.assertTrue(blocked[0]["fields"]["message"].startswith("Velmar is already running."))
        with open(self.marker()) as f:
            self.assertEqual(f.read(), marker_before)
        self.assertEqual(json.loads(marker_before)["pid"], first.pid)

    def test_unwritable_config_directory(self):
        # A file where the config directory should be: the lock cannot be taken.
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "vi-vivurovad"), "w") as f:
            f.write("not a directory")
        proc = self.start({"VELMAR_LOG_DIR": os.path.join(self.home, "logs")})
        dismiss_message_box(self.xvfb.display, proc.pid, "Velmar")
        self.assertEqual(proc.wait(15), 1)
        with open(os.path.join(self.home, "logs", "shell-events.jsonl")) as f:
            lines = [json.loads(l) for l in f]
        blocked = [l for l in lines if l["event"] == "app_instance_blocked"]
        self.assertEqual(len(blocked), 1)
        self.assertTrue(blocked[0]["fields"]["message"].startswith("Could not lock the app data directory: "))
        self.assertNotIn("app_start", [l["event"] for l in lines])

    def wait_for_box(self, proc, title="Velmar"):
        pattern = "^" + title + "$"
        found = wait_for(lambda: xdotool(self.xvfb.display, "search", "--all", "--onlyvisible", "--pid",
                                         str(proc.pid), "--name", pattern).stdout.split(), timeout=20)
        self.assertTrue(found, f"no box {title!r}")

    def test_quit_signal_ends_a_refused_start_while_its_box_is_up(self):
        # The box blocks before any event loop exists; a quit from the session
        # or the terminal dismisses it and the start ends with its own code.
        first = self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND})
        self.assertTrue(wait_for(lambda: any(l["event"] == "backend_ready" for l in read_event_log(self.home)),
                                 timeout=30))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                second = self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND})
                self.wait_for_box(second)
                second.send_signal(sig)
                self.assertEqual(second.wait(15), 0)
        self.assertIsNone(first.poll())

    def test_quit_signal_ends_the_could_not_start_box(self):
        proc = self.start({"VELMAR_BACKEND": "/nonexistent/velmar-backend"})
        self.wait_for_box(proc, "Velmar could not start")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 1)
        self.assertFalse(os.path.exists(self.marker()))

    def test_quit_signal_ends_the_could_not_lock_box(self):
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "vi-vivurovad"), "w") as f:
            f.write("not a directory")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc = self.start({"VELMAR_LOG_DIR": os.path.join(self.home, "logs")})
                self.wait_for_box(proc)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(15), 1)

    def test_early_termination_quits_cleanly(self):
        # Asked to quit by the session at any moment of start-up, the shell
        # never leaves the session marker behind, so the next start reports no
        # crash. From the moment the marker exists the quit is a clean exit
        # (code 0); before that (the program still loading its libraries) the
        # signal ends it before it has written anything.
        cases = [(signal.SIGTERM, "marker"), (signal.SIGHUP, "marker"), (signal.SIGINT, "marker"),
                 (signal.SIGTERM, 0.05), (signal.SIGHUP, 0.05), (signal.SIGTERM, 0.3), (signal.SIGHUP, 0.3)]
        for sig, when in cases:
            with self.subTest(signal=sig.name, when=when):
                home = tempfile.mkdtemp(prefix="velmar-term-")
                marker = os.path.join(home, ".config", "vi-vivurovad", "crash", "session.lock")
                proc = subprocess.Popen([BINARY], env=shell_environment(home, self.xvfb.display,
                                                                        {"VELMAR_PROJECT_ROOT": DEVBACKEND}),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.procs.append(proc)
                if when == "marker":
                    self.assertTrue(wait_for(lambda: os.path.exists(marker), timeout=20, step=0.001))
                else:
                    time.sleep(when)
                proc.send_signal(sig)
                code = proc.wait(20)
                self.assertFalse(os.path.exists(marker))
                names = [line["event"] for line in read_event_log(home)]
                if when == "marker" or "app_start" in names:
                    self.assertEqual(code, 0)
                    self.assertIn("app_quit", names)
                else:
                    self.assertEqual(code, -sig)
                    self.assertNotIn("app_start", names)

if __name__ == "__main__":
    unittest.main()
