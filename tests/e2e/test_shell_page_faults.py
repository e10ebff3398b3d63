"""The real shell when its page's process dies, and under a burst of requests
with few tasks left to the process."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ShellSession, WebDriverError, Xvfb, read_event_log, shell_environment, wait_for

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


def root_screenshot(display, path):
    """What the X server shows, as a person would see it (Debian's GTK bindings)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    script = ("import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; import sys;"
              "root = Gdk.get_default_root_window();"
              "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())"
              ".savev(sys.argv[1], 'png', [], [])")
    subprocess.run(["/usr/bin/python3", "-c", script, path], env=dict(os.environ, DISPLAY=display),
                   check=False, timeout=30)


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

    def health(self):
        """The page's relayed request, or None while the page is not back."""
        try:
            result = self.shell.invoke("backend_request", {"method": "GET", "path": "/health"})
        except WebDriverError:
            return None
        return result if result[0] == "ok" and result[1]["status"] == 200 else None

    def start_plain(self):
        """The shell on its own, as a person starts it."""
        home = tempfile.mkdtemp(prefix="velmar-page-")
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        shell = subprocess.Popen([BINARY], env=shell_environment(home, xvfb.display,
                                                                 {"VELMAR_PROJECT_ROOT": DEVBACKEND}),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if shell.poll() is None:
                shell.terminate()
                shell.wait(20)
        self.addCleanup(stop)
        self.backend_log = os.path.join(home, ".config", "vi-vivurovad", "logs", "backend.log")
        return shell, home, xvfb

    def relayed_after(self, offset):
        """The page relayed a request since `offset` bytes of the backend's log."""
        try:
            with open(self.backend_log) as f:
                return '"GET /health" 200' in f.read()[offset:]
        except FileNotFoundError:
            return False

    def log_size(self):
        with open(self.backend_log) as f:
            return len(f.read())

    def test_no_thread_blocks_a_fault_signal(self):
        # Libraries' threads included (the GL renderer's, GLib's): a fault on
        # any of them must reach the crash handler.
        shell, home, _ = self.start_plain()
        self.assertTrue(wait_for(lambda: self.relayed_after(0), timeout=60), "the page never asked the backend")
        faults = 0
        for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
                    signal.SIGTRAP, signal.SIGSYS):
            faults |= 1 << (sig - 1)
        def status(tid):
            try:
                with open(f"/proc/{shell.pid}/task/{tid}/status") as f:
                    return dict(line.split(":", 1) for line in f if ":" in line)
            except FileNotFoundError:
                return None

        # glibc blocks every signal for the few instructions of a thread's
        # creation (in the creating thread); a thread caught there is looked
        # at again, and it counts only if it still blocks a fault signal at
        # every look over half a second.
        blocked = {}
        for tid in os.listdir(f"/proc/{shell.pid}/task"):
            looks = []
            for _ in range(10):
                fields = status(tid)
                if fields is None or not int(fields["SigBlk"].strip(), 16) & faults:
                    looks = []
                    break
                looks.append(fields)
                time.sleep(0.05)
            if looks:
                blocked[looks[-1]["Name"].strip() + "/" + tid] = looks[-1]["SigBlk"].strip()
        self.assertGreater(len(os.listdir(f"/proc/{shell.pid}/task")), 5)
        self.assertEqual(blocked, {})

        # A fatal GLib error (WebKit's, when a page process dies at its start)
        # ends the shell with SIGTRAP: reported like any fault, the backend
        # ended with it, the session marker left for the next start.
        with open(os.path.join(home, ".local", "share", "io.velmar.desktop", "backend-runtime.json")) as f:
            backend = json.load(f)["pid"]
        self.assertTrue(alive(backend))
        shell.send_signal(signal.SIGTRAP)
        self.assertEqual(shell.wait(20), 101)
        crash = os.path.join(home, ".config", "vi-vivurovad", "crash")
        reports = [n for n in os.listdir(crash) if n.startswith("crash-") and n.endswith(".json")]
        self.assertEqual(len(reports), 1, os.listdir(crash))
        with open(os.path.join(crash, reports[0])) as f:
            self.assertEqual(json.load(f)["details"]["message"], "fatal signal SIGTRAP")
        self.assertTrue(os.path.exists(os.path.join(crash, "session.lock")))
        self.assertTrue(wait_for(lambda: not alive(backend), timeout=5), "the backend outlived the shell")

    def test_a_killed_page_comes_back_a_few_times_then_the_window_says_so(self):
        # Without a driver: WebDriver ends its session when the page crashes.
        # The page shows it is back by relaying its start-up requests again.
        shell, home, xvfb = self.start_plain()

        def gone():
            return [e["fields"] for e in read_event_log(home) if e["event"] == "web_process_terminated"]

        killed = set()

        def kill_page():
            # A new page process, not one killed before that has not been reaped yet.
            pages = wait_for(lambda: [p for p in web_processes(shell.pid) if p not in killed], timeout=20)
            self.assertTrue(pages, "no new page process")
            for pid in pages:
                os.kill(pid, signal.SIGKILL)
                killed.add(pid)
            return pages

        self.assertTrue(wait_for(lambda: self.relayed_after(0), timeout=60), "the page never asked the backend")
        backend = [e for e in read_event_log(home) if e["event"] == "backend_ready"]
        offset = self.log_size()
        first = kill_page()
        self.assertTrue(wait_for(lambda: len(gone()) == 1, timeout=20), gone())
        self.assertEqual(gone()[0], {"window": "main", "reason": "crashed", "reloaded": True})
        self.assertTrue(wait_for(lambda: self.relayed_after(offset), timeout=60), "the page did not come back")
        self.assertFalse(set(first) & set(web_processes(shell.pid)))
        root_screenshot(xvfb.display, os.path.join(ARTIFACTS, "page-back-after-kill.png"))

        # Dying again and again, each time once the page is back: two more
        # reloads, then the window gives up.
        for count in (2, 3, 4):
            offset = self.log_size()
            kill_page()
            self.assertTrue(wait_for(lambda: len(gone()) == count, timeout=20), gone())
            if count < 4:
                self.assertTrue(wait_for(lambda: self.relayed_after(offset), timeout=60), f"no page after {count}")
        self.assertEqual([e["reloaded"] for e in gone()], [True, True, True, False])
        time.sleep(1)
        self.assertEqual(web_processes(shell.pid), [], "a page was loaded after giving up")
        root_screenshot(xvfb.display, os.path.join(ARTIFACTS, "page-gave-up.png"))
        # The shell's state is untouched: running, the same backend, no quit, no crash.
        self.assertIsNone(shell.poll())
        names = [e["event"] for e in read_event_log(home)]
        self.assertEqual(names.count("backend_ready"), len(backend))
        for name in ("app_quit", "panic", "sidecar_spawned"):
            self.assertEqual(names.count(name), 1 if name == "sidecar_spawned" else 0, name)
        self.assertTrue(os.path.exists(os.path.join(home, ".config", "vi-vivurovad", "crash", "session.lock")))
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0)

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
            def empty():
                with open(os.path.join(group, "cgroup.procs")) as f:
                    return f.read().strip() == ""
            wait_for(empty, timeout=10)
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


class QuitWithABusyPage(unittest.TestCase):
    """Quit while the page cannot end: it says its end began, then stays busy
    in a script, so the shell's wait for it runs to its bound."""

    def quitting(self):
        self.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": DEVBACKEND})
        self.addCleanup(self.shell.close)
        status, info = self.shell.invoke("get_backend_info")
        self.assertEqual(status, "ok", info)
        shell = int(stat_fields(info["pid"])[1])
        pages = web_processes(shell)
        self.assertTrue(pages)
        self.shell.execute(
            "addEventListener('beforeunload', () => {"
            "  window.__VELMAR__.invoke('append_frontend_log', {line: 'page-ending'});"
            "  for (;;) {}"
            "});")
        os.kill(shell, signal.SIGTERM)
        fallback = os.path.join(self.shell.home, ".config", "vi-vivurovad", "logs", "frontend-fallback.jsonl")

        def ending():
            try:
                with open(fallback) as f:
                    return "page-ending" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(wait_for(ending, timeout=10), "the page's end never began")
        return shell, pages

    def crash_dir(self):
        return os.path.join(self.shell.home, ".config", "vi-vivurovad", "crash")

    def test_a_crash_while_waiting_for_the_page_is_reported_at_the_next_start(self):
        shell, _ = self.quitting()
        self.assertTrue(alive(shell))
        os.kill(shell, signal.SIGSEGV)
        self.assertTrue(wait_for(lambda: not alive(shell), timeout=20))
        self.assertTrue(os.path.exists(os.path.join(self.crash_dir(), "session.lock")), "the marker went before the wait")
        self.assertNotIn("app_quit", [e["event"] for e in self.shell.event_log()])

    def test_a_page_process_that_dies_while_quitting_is_not_loaded_again(self):
        shell, pages = self.quitting()
        for pid in pages:
            os.kill(pid, signal.SIGKILL)

        def gone():
            return [e["fields"] for e in self.shell.event_log() if e["event"] == "web_process_terminated"]
        self.assertTrue(wait_for(gone, timeout=10), "the page's end was not noticed")
        self.assertEqual(gone()[0]["reloaded"], False)
        # A reload would start a new page process at once; the shell ends instead.
        reloaded = set()
        while alive(shell):
            reloaded |= set(web_processes(shell)) - set(pages)
            time.sleep(0.05)
        self.assertEqual(reloaded, set())
        self.assertFalse(os.path.exists(os.path.join(self.crash_dir(), "session.lock")))

    def test_a_page_busy_in_a_script_ends_with_the_shell(self):
        shell, pages = self.quitting()
        self.assertTrue(wait_for(lambda: not alive(shell), timeout=20), "the shell did not end")
        self.assertTrue(wait_for(lambda: not any(alive(p) for p in pages), timeout=2),
                        "a page process outlived the shell")
        self.assertFalse(os.path.exists(os.path.join(self.crash_dir(), "session.lock")))


if __name__ == "__main__":
    unittest.main()
