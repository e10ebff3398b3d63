"""The shell owns its children: what they inherit, and that none outlives the shell."""
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import ShellSession, Xvfb, read_event_log, shell_environment, wait_for

BINARY = os.environ["VELMAR_BINARY"]
HERE = os.path.dirname(os.path.abspath(__file__))
DEVBACKEND = os.path.abspath(os.path.join(HERE, "..", "..", "devbackend"))
FAKE_ENGINE = os.path.abspath(os.path.join(HERE, "..", "fixtures", "fake_engine", "ollama"))


def parent_pid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def alive(pid):
    """Running, that is neither gone nor a zombie left to an init that does not reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def open_descriptors(pid):
    """fd number -> what it is ("pipe:[N]", "socket:[N]", a path ...)."""
    found = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            found[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return found


class ShellChildrenTest(unittest.TestCase):
    """One shell with the stand-in backend and the fake engine, driven through its page."""

    @classmethod
    def setUpClass(cls):
        cls.record = tempfile.mktemp(prefix="velmar-engine-record-")
        cls.shell = ShellSession(BINARY, {
            "VELMAR_PROJECT_ROOT": DEVBACKEND,
            "VELMAR_ENGINE_BIN": FAKE_ENGINE,
            "FAKE_ENGINE_RECORD": cls.record,
            # A real engine does not watch its parent: neither may the stand-in here.
            "FAKE_ENGINE_OUTLIVE_PARENT": "1",
            "FAKE_ENGINE_MAX_LIFETIME": "90",
        })
        cls.shell.execute(
            "window.__events = [];"
            "window.__VELMAR__.listen('engine-died', payload => window.__events.push(payload));")

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        try:
            os.unlink(cls.record)
        except FileNotFoundError:
            pass

    def backend_pid(self):
        status, info = self.shell.invoke("get_backend_info")
        self.assertEqual(status, "ok", info)
        return info["pid"]

    def start_engine(self):
        status, info = self.shell.invoke("start_engine")
        self.assertEqual(status, "ok", info)
        runtime = os.path.join(self.shell.home, ".local", "share", "io.velmar.desktop", "engine-runtime.json")
        with open(runtime) as f:
            return json.load(f)["pid"]

    def test_1_children_hold_only_their_own_descriptors(self):
        backend = self.backend_pid()
        engine = self.start_engine()
        shell = parent_pid(backend)
        self.assertEqual(parent_pid(engine), shell)
        shell_fds = {target for fd, target in open_descriptors(shell).items() if fd > 2}
        self.assertTrue(any("backend.log" in target for target in shell_fds),
                        "the shell's output copiers hold backend.log open")
        for name, pid in (("backend", backend), ("engine", engine)):
            fds = open_descriptors(pid)
            self.assertEqual(sorted(fd for fd in fds if fd <= 2), [0, 1, 2], name)
            self.assertTrue(fds[1].startswith("pipe:") and fds[2].startswith("pipe:"), (name, fds))
            shared = {fd: target for fd, target in fds.items() if fd > 2 and target in shell_fds}
            self.assertEqual(shared, {}, f"the {name} holds descriptors of the shell")
        with open(self.record) as f:
            runs = [json.loads(line) for line in f if line.strip()]
        serve = [run for run in runs if run["argv"][:1] == ["serve"]]
        self.assertEqual(serve[-1]["fds"], [0, 1, 2], "the engine started with more than its standard streams")

    def test_2_a_killed_engine_reaches_the_page(self):
        engine = self.start_engine()
        os.kill(engine, signal.SIGKILL)
        self.assertTrue(self.shell.wait_until("return window.__events.length > 0", timeout=15),
                        "no engine-died event on the page")
        self.assertEqual(self.shell.execute("return window.__events"), [-9])
        died = [line["fields"] for line in self.shell.event_log() if line["event"] == "engine_died"]
        self.assertEqual(died, [{"exit_code": -9}])

    def test_3_kill_9_of_the_shell_takes_the_children_along(self):
        backend = self.backend_pid()
        engine = self.start_engine()
        shell = parent_pid(backend)
        self.assertTrue(alive(backend) and alive(engine))
        os.kill(shell, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not alive(backend) and not alive(engine), timeout=2.0, step=0.05),
                        f"backend alive: {alive(backend)}, engine alive: {alive(engine)}")


class ShellLaunchTest(unittest.TestCase):
    """The shell started directly, from a working directory of the test's choosing."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velmar-children-")
        self.xvfb = Xvfb()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.xvfb.stop()

    def start(self, extra):
        self.proc = subprocess.Popen([BINARY], cwd=self.home,
                                     env=shell_environment(self.home, self.xvfb.display, extra),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready_backend_pid(self):
        """The pid of the backend once it has reported, or None."""
        def ready():
            return any(line["event"] == "backend_ready" for line in read_event_log(self.home))
        if not wait_for(ready, timeout=40):
            return None
        runtime = os.path.join(self.home, ".local", "share", "io.velmar.desktop", "backend-runtime.json")
        with open(runtime) as f:
            return json.load(f)["pid"]

    def events(self):
        return [(line["event"], line.get("fields")) for line in read_event_log(self.home)]

    def project(self):
        """A project root of the test's own, with an interpreter in its virtual environment."""
        root = os.path.join(self.home, "proj")
        os.makedirs(os.path.join(root, ".venv", "bin"))
        os.symlink(os.path.join(DEVBACKEND, "backend"), os.path.join(root, "backend"))
        os.symlink(sys.executable, os.path.join(root, ".venv", "bin", "python"))
        return root

    def test_relative_launch_paths_start_the_backend(self):
        cases = [
            # The project's .venv interpreter found under a relative root.
            ("relative project root", {"VELMAR_PROJECT_ROOT": "proj"}, "python:proj/.venv/bin/python"),
            ("relative interpreter", {"VELMAR_PROJECT_ROOT": "proj", "VELMAR_PYTHON": "./proj/.venv/bin/python"},
             "python:./proj/.venv/bin/python"),
            ("relative backend executable", {"VELMAR_BACKEND": "bin/velmar-backend",
                                             "PYTHONPATH": DEVBACKEND}, "sidecar:bin/velmar-backend"),
        ]
        self.project()
        os.makedirs(os.path.join(self.home, "bin"))
        sidecar = os.path.join(self.home, "bin", "velmar-backend")
        with open(sidecar, "w") as f:
            f.write(f'#!/bin/sh\nexec {sys.executable} -m backend.server "$@"\n')
        os.chmod(sidecar, stat.S_IRWXU)
        for name, extra, launch in cases:
            with self.subTest(name):
                log = os.path.join(self.home, ".config", "vi-vivurovad", "logs", "shell-events.jsonl")
                if os.path.exists(log):
                    os.unlink(log)
                self.start(extra)
                pid = self.ready_backend_pid()
                self.assertIsNotNone(pid, f"no backend_ready: {self.events()}")
                self.assertIn(("backend_ready", {"backend": launch}), self.events())
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(20), 0)
                self.assertTrue(wait_for(lambda: not alive(pid), timeout=10))

    def test_sighup_quits_cleanly(self):
        self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND})
        backend = self.ready_backend_pid()
        self.assertIsNotNone(backend, f"no backend_ready: {self.events()}")
        self.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.proc.wait(20), 0)
        self.assertTrue(wait_for(lambda: not alive(backend), timeout=10), "the backend outlived the shell")
        names = [name for name, _ in self.events()]
        self.assertEqual(names.count("app_quit"), 2)
        self.assertNotIn("sidecar_died", names)
        marker = os.path.join(self.home, ".config", "vi-vivurovad", "crash", "session.lock")
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
