"""The real shell when its page's process dies, and under a burst of requests
with few tasks left to the process."""
import os
import signal
import subprocess
import time
import unittest

from harness import ShellSession, WebDriverError, wait_for

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))
ARTIFACTS = os.environ.get("VELMAR_TEST_ARTIFACTS", "/tmp")
PIDS_CGROUPS = "/sys/fs/cgroup/pids"


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def alive(pid):
    try:
        return stat_fields(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def web_processes(shell):
    """The shell's page processes (the comm is cut to 15 bytes)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            if comm.startswith("WebKitWebProces") and int(stat_fields(entry)[1]) == shell and alive(entry):
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


class PageFaultsTest(unittest.TestCase):
    def start_shell(self, extra=None):
        env = {"VELMAR_PROJECT_ROOT": DEVBACKEND}
        env.update(extra or {})
        self.shell = ShellSession(BINARY, env)
        self.addCleanup(self.shell.close)
        info = self.shell.invoke("get_backend_info")
        self.assertEqual(info[0], "ok", info)
        self.backend = info[1]["pid"]
        self.shell_pid = int(stat_fields(self.backend)[1])
        self.assertEqual(os.readlink(f"/proc/{self.shell_pid}/exe"), os.path.abspath(BINARY))

    def gone_events(self):
        return [e["fields"] for e in self.shell.event_log() if e["event"] == "web_process_terminated"]

    def health(self):
        """The page's relayed request, or None while the page is not back."""
        try:
            result = self.shell.invoke("backend_request", {"method": "GET", "path": "/health"})
        except WebDriverError:
            return None
        return result if result[0] == "ok" and result[1]["status"] == 200 else None

    def kill_page(self):
        pages = wait_for(lambda: web_processes(self.shell_pid), timeout=20)
        self.assertTrue(pages, "no page process")
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        return pages

    def test_a_killed_page_comes_back_a_few_times_then_the_window_says_so(self):
        self.start_shell()
        killed = self.kill_page()
        self.assertTrue(wait_for(lambda: len(self.gone_events()) == 1, timeout=20), self.gone_events())
        self.assertEqual(self.gone_events()[0], {"window": "main", "reason": "crashed", "reloaded": True})
        self.assertTrue(wait_for(self.health, timeout=30), "the page did not come back")
        self.assertFalse(set(killed) & set(web_processes(self.shell_pid)))
        # The shell's state is untouched: the same backend, the session still marked.
        self.assertTrue(alive(self.backend))
        self.assertEqual(self.shell.invoke("get_backend_info")[1]["pid"], self.backend)
        self.shell.screenshot(os.path.join(ARTIFACTS, "page-back-after-kill.png"))

        # Dying again and again: two more reloads, then the window gives up.
        for count in (2, 3, 4):
            self.kill_page()
            self.assertTrue(wait_for(lambda: len(self.gone_events()) == count, timeout=20), self.gone_events())
        self.assertEqual([e["reloaded"] for e in self.gone_events()], [True, True, True, False])
        time.sleep(1)
        self.assertEqual(web_processes(self.shell_pid), [], "a page was loaded after giving up")
        subprocess.run(["convert", "x:root", os.path.join(ARTIFACTS, "page-gave-up.png")],
                       env=dict(os.environ, DISPLAY=self.shell.xvfb.display), check=False, timeout=30)
        self.assertTrue(alive(self.shell_pid))
        self.assertTrue(alive(self.backend))
        names = [e["event"] for e in self.shell.event_log()]
        self.assertNotIn("app_quit", names)
        self.assertNotIn("panic", names)

    def test_a_burst_of_requests_with_few_tasks_left(self):
        # The shell alone (its threads, not its children) in a group of at
        # most 150 tasks, as a desktop's per-user limit would leave it.
        if not os.access(PIDS_CGROUPS, os.W_OK):
            self.skipTest("no writable pids cgroup here")
        self.start_shell({"VELMAR_DEVBACKEND_RESPONSE_DELAY": "1"})
        group = os.path.join(PIDS_CGROUPS, f"velmar-e2e-{os.getpid()}-{self.shell_pid}")
        os.mkdir(group)

        def release():
            if alive(self.shell_pid):
                with open(os.path.join(PIDS_CGROUPS, "cgroup.procs"), "w") as f:
                    f.write(str(self.shell_pid))
            wait_for(lambda: open(os.path.join(group, "cgroup.procs")).read().strip() == "", timeout=10)
            os.rmdir(group)

        self.addCleanup(release)
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write("150")
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(self.shell_pid))
        with open(os.path.join(group, "pids.current")) as f:
            before = int(f.read())
        self.assertLess(before, 150)

        self.shell.cmd("POST", "/timeouts", {"script": 240000})
        outcome = self.shell.execute_async(
            "const done = arguments[0];"
            "const calls = Array.from({length: 500}, () =>"
            "  window.__VELMAR__.invoke('backend_request', {method: 'GET', path: '/health'})"
            "    .then(r => ({ok: r.status}), e => ({err: e})));"
            "Promise.all(calls).then(done);")
        self.assertEqual(len(outcome), 500)
        answered = [o for o in outcome if o.get("ok") == 200]
        refused = [o["err"] for o in outcome if "err" in o]
        self.assertEqual(len(answered) + len(refused), 500, outcome[:5])
        for text in refused:
            self.assertIsInstance(text, str)
            self.assertTrue(text)
        with open(os.path.join(group, "pids.events")) as f:
            failed_forks = f.read().strip()
        print(f"tasks before {before}; answered {len(answered)}, refused {len(refused)} "
              f"{sorted(set(refused))[:3]}; {failed_forks}")
        self.assertTrue(alive(self.shell_pid))
        names = [e["event"] for e in self.shell.event_log()]
        self.assertNotIn("panic", names)
        self.assertTrue(self.health(), "the shell stopped answering")


if __name__ == "__main__":
    unittest.main()
