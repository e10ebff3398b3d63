"""On a machine shared with other users: what the shell makes is private, and
what it reads or runs cannot have been put there by someone else. The tests run
as root; "another user" is uid 65534."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import ShellSession, Xvfb, dismiss_message_box, free_port, read_event_log, shell_environment, wait_for

BINARY = os.environ["VELMAR_BINARY"]
HERE = os.path.dirname(os.path.abspath(__file__))
DEVBACKEND = os.path.abspath(os.path.join(HERE, "..", "..", "devbackend"))
FAKE_ENGINE = os.path.abspath(os.path.join(HERE, "..", "fixtures", "fake_engine", "ollama"))
OTHER = 65534
APP_ID = "io.velmar.desktop"


def as_other_user(*command):
    """Runs `command` as uid/gid 65534 with no extra groups; its completed process."""
    return subprocess.run(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", *command],
                          capture_output=True, text=True, timeout=30)


def gone(pid):
    """Ended, or a zombie left to an init that does not reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def events(home):
    return [(line["event"], line.get("fields")) for line in read_event_log(home)]


class DirectStart(unittest.TestCase):
    """The shell started directly (no WebDriver), from a working folder of the test's choosing."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velmar-trust-")
        self.xvfb = Xvfb()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.xvfb.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, extra, cwd=None, umask=None):
        def before():
            if umask is not None:
                os.umask(umask)
        self.proc = subprocess.Popen([BINARY], cwd=cwd or self.home,
                                     env=shell_environment(self.home, self.xvfb.display, extra),
                                     preexec_fn=before, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return self.proc

    def wait_ready(self):
        return wait_for(lambda: any(e == "backend_ready" for e, _ in events(self.home)), timeout=40)

    def quit(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(20), 0)

    def test_a_fresh_start_under_umask_000_keeps_every_folder_private(self):
        os.chmod(self.home, 0o755)  # a home others may look into, as many are
        self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND}, umask=0)
        self.assertTrue(self.wait_ready(), f"no backend_ready: {events(self.home)}")
        data = os.path.join(self.home, ".local", "share", APP_ID)
        runtime = os.path.join(data, "backend-runtime.json")
        self.assertTrue(os.path.exists(runtime))

        # Another user can neither replace the runtime file nor plant an engine.
        for target in (runtime, os.path.join(data, "engine", "ollama")):
            tried = as_other_user(sys.executable, "-c",
                                  "import os, sys; os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True);"
                                  "open(sys.argv[1] + '.new', 'w').write('x'); os.replace(sys.argv[1] + '.new', sys.argv[1])",
                                  target)
            self.assertNotEqual(tried.returncode, 0, f"another user wrote {target}")
            self.assertIn("PermissionError", tried.stderr)

        self.quit()
        opened = []
        for root, dirs, _ in os.walk(self.home):
            for name in dirs:
                path = os.path.join(root, name)
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                if mode & 0o077:
                    opened.append(f"{os.path.relpath(path, self.home)} {mode:o}")
        self.assertEqual(opened, [], "folders others may enter")
        for made in (".config/vi-vivurovad", ".config/vi-vivurovad/logs", ".config/vi-vivurovad/crash",
                     f".local/share/{APP_ID}", f".cache/{APP_ID}"):
            self.assertTrue(os.path.isdir(os.path.join(self.home, made)), made)

    def project(self, root):
        """A project with its own .venv interpreter and the stand-in backend."""
        os.makedirs(os.path.join(root, ".venv", "bin"))
        os.makedirs(os.path.join(root, "build", "bin"))
        os.symlink(os.path.join(DEVBACKEND, "backend"), os.path.join(root, "backend"))
        os.symlink(sys.executable, os.path.join(root, ".venv", "bin", "python"))
        return os.path.join(root, "build", "bin")

    def test_a_project_of_the_users_own_under_tmp_still_starts(self):
        root = os.path.join(self.home, "proj")
        cwd = self.project(root)
        self.start({}, cwd=cwd)
        self.assertTrue(self.wait_ready(), f"no backend_ready: {events(self.home)}")
        self.assertIn(("backend_ready", {"backend": f"python:{root}/.venv/bin/python"}), events(self.home))
        self.quit()

    def test_an_interpreter_planted_through_the_working_folder_does_not_run(self):
        shared = os.path.join(self.home, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        root = os.path.join(shared, "proj")
        cwd = self.project(root)
        # The other user's interpreter: it would leave a mark if it ran.
        mark = os.path.join(self.home, "planted-ran")
        planted = os.path.join(root, ".venv", "bin", "python")
        os.unlink(planted)
        with open(planted, "w") as f:
            f.write(f"#!/bin/sh\ntouch {mark}\nexec {sys.executable} \"$@\"\n")
        os.chmod(planted, 0o755)
        os.chown(planted, OTHER, OTHER)
        proc = self.start({}, cwd=cwd)
        dismiss_message_box(self.xvfb.display, proc.pid, "Velmar could not start")
        self.assertEqual(proc.wait(20), 1)
        self.assertFalse(os.path.exists(mark), "the planted interpreter ran")
        failed = [f for e, f in events(self.home) if e == "sidecar_spawn_failed"]
        self.assertEqual(len(failed), 1, events(self.home))
        self.assertEqual(failed[0]["error"],
                         f"{root} is not safe to use: the folder {shared} is writable by other users")
        started = [f for e, f in events(self.home) if e == "startup_failed"]
        self.assertTrue(started[0]["message"].startswith(f"Failed to start the backend (python:{planted}): "))

    def test_a_named_log_folder_of_another_user_is_refused_whole(self):
        theirs = os.path.join(self.home, "theirs")
        os.makedirs(theirs)
        os.chown(theirs, OTHER, OTHER)
        proc = self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND, "VELMAR_LOG_DIR": theirs})
        dismiss_message_box(self.xvfb.display, proc.pid, "Velmar")
        self.assertEqual(proc.wait(20), 1)
        text = f"Velmar cannot keep its files in {theirs}: the folder {theirs} belongs to another user (uid 65534)."
        self.assertIn(text, proc.stderr.read().decode())
        self.assertEqual(os.listdir(theirs), [], "something was written into the refused folder")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "vi-vivurovad", "instance.lock")))

    def test_a_refused_folder_gets_nothing(self):
        """Refused before anything is written, the event log included: another user's folder
        named for the configuration (with a `logs` link planted there), or the app's data or
        cache folder linked to another user's folder open to everyone."""
        for case in ("config", "data", "cache"):
            with self.subTest(case=case):
                home = os.path.join(self.home, case)
                theirs = os.path.join(home, "theirs")
                mine = os.path.join(home, "mine")
                os.makedirs(theirs)
                os.makedirs(mine)
                os.chmod(theirs, 0o777)
                os.chown(theirs, OTHER, OTHER)
                env = shell_environment(home, self.xvfb.display, {"VELMAR_PROJECT_ROOT": DEVBACKEND})
                if case == "config":
                    os.symlink(mine, os.path.join(theirs, "logs"))
                    env["VELMAR_CONFIG"] = os.path.join(theirs, "config.json")
                    refused = theirs
                else:
                    base = env["XDG_DATA_HOME" if case == "data" else "XDG_CACHE_HOME"]
                    os.makedirs(base)
                    refused = os.path.join(base, APP_ID)
                    os.symlink(theirs, refused)
                proc = subprocess.Popen([BINARY], cwd=home, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    dismiss_message_box(self.xvfb.display, proc.pid, "Velmar")
                    self.assertEqual(proc.wait(20), 1)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                text = (f"Velmar cannot keep its files in {refused}: the folder {theirs} "
                        "belongs to another user (uid 65534).")
                self.assertIn(text, proc.stderr.read().decode())
                self.assertEqual(os.listdir(theirs), ["logs"] if case == "config" else [])
                self.assertEqual(os.listdir(mine), [], "written through the planted link")
                self.assertEqual(read_event_log(home), [], "logged before the folders were checked")
                if case != "config":
                    self.assertFalse(os.path.exists(os.path.join(home, ".config", "vi-vivurovad")),
                                     "folders made before the refusal were left behind")

    def test_a_file_of_the_users_own_in_the_data_folders_way_does_not_stop_the_start(self):
        """An ordinary failure to make the data folder is the set-up's to meet: the start goes
        on (the backend then cannot report, and the page offers its recovery)."""
        in_the_way = os.path.join(self.home, "data-file")
        with open(in_the_way, "w") as f:
            f.write("mine")
        self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND, "XDG_DATA_HOME": in_the_way})
        self.assertTrue(wait_for(lambda: "sidecar_spawned" in [e for e, _ in events(self.home)], timeout=20),
                        f"the start did not go on: {events(self.home)}")
        self.assertIn("app_start", [e for e, _ in events(self.home)])
        self.assertIsNone(self.proc.poll())
        self.quit()

    def test_the_inspector_variables_open_nothing(self):
        """WebKit's inspector servers, named in the environment, would let any local user run
        script in the page; they are not opened."""
        ports = [free_port(), free_port()]
        self.start({"VELMAR_PROJECT_ROOT": DEVBACKEND,
                    "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{ports[0]}",
                    "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{ports[1]}"})
        self.assertTrue(self.wait_ready(), f"no backend_ready: {events(self.home)}")

        def listening():
            for port in ports:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                        return port
                except OSError:
                    pass
            return None
        # The page is up by now; its inspector would be too.
        self.assertFalse(wait_for(listening, timeout=3), "an inspector listens")
        self.quit()


class ReadOnlyDataFolder(unittest.TestCase):
    """The shell run by a user whose data folder is read-only, holding the
    previous run's runtime file: set-up cannot delete it, and it is refused."""

    def test_the_stale_record_is_refused(self):
        home = tempfile.mkdtemp(prefix="velmar-readonly-")
        xvfb = Xvfb()
        proc = None
        try:
            os.chown(home, OTHER, OTHER)
            data = os.path.join(home, ".local", "share", APP_ID)
            os.makedirs(data)
            for path in (os.path.join(home, ".local"), os.path.join(home, ".local", "share"), data):
                os.chown(path, OTHER, OTHER)
            # The stand-in backend, readable by that user.
            backend = os.path.join(home, "devbackend")
            shutil.copytree(DEVBACKEND, backend, ignore=shutil.ignore_patterns("__pycache__"))
            # The previous backend's record, naming no process to tell it by.
            stale = {"host": "127.0.0.1", "port": 9, "token": "stale-token"}
            with open(os.path.join(data, "backend-runtime.json"), "w") as f:
                json.dump(stale, f)
            for root, dirs, files in os.walk(home):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), OTHER, OTHER)
            os.chmod(data, 0o500)
            env = shell_environment(home, xvfb.display, {"VELMAR_PROJECT_ROOT": backend,
                                                         "PYTHONDONTWRITEBYTECODE": "1"})
            proc = subprocess.Popen(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups",
                                     BINARY], cwd=home, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def refused():
                return [f for e, f in events(home) if e == "sidecar_runtime_refused"]
            self.assertTrue(wait_for(refused, timeout=20), f"not refused: {events(home)}")
            runtime = os.path.join(data, "backend-runtime.json")
            reason = refused()[0]["reason"]
            self.assertEqual(reason, f"{runtime}: the file was there before the backend started "
                                     "and has not changed since")
            self.assertNotIn("backend_ready", [e for e, _ in events(home)])
            self.assertTrue(os.path.exists(runtime), "the folder was not read-only after all")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(20), 0)
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            xvfb.stop()
            subprocess.run(["chmod", "-R", "u+rwX", home])
            shutil.rmtree(home, ignore_errors=True)


NO_ENTRY = 54321  # a user the user database does not know


class NoHome(unittest.TestCase):
    """A user with no entry in the user database and no HOME: the data and cache folders fall
    back to TMPDIR, here another user's folder open to everyone."""

    def test_another_users_temporary_folder_is_refused(self):
        top = tempfile.mkdtemp(prefix="velmar-nohome-")
        xvfb = Xvfb()
        proc = None
        try:
            os.chmod(top, 0o755)
            mine = os.path.join(top, "mine")
            theirs = os.path.join(top, "theirs")
            os.makedirs(mine)
            os.chown(mine, NO_ENTRY, NO_ENTRY)
            os.chmod(mine, 0o700)
            os.makedirs(theirs)
            os.chown(theirs, OTHER, OTHER)
            os.chmod(theirs, 0o777)
            env = shell_environment(top, xvfb.display, {"VELMAR_PROJECT_ROOT": DEVBACKEND,
                                                        "VELMAR_CONFIG": os.path.join(mine, "config.json"),
                                                        "TMPDIR": theirs})
            for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "USERPROFILE"):
                env.pop(name, None)
            proc = subprocess.Popen(["setpriv", f"--reuid={NO_ENTRY}", f"--regid={NO_ENTRY}", "--clear-groups",
                                     BINARY], cwd=mine, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            dismiss_message_box(xvfb.display, proc.pid, "Velmar")
            self.assertEqual(proc.wait(20), 1)
            self.assertIn(f"Velmar cannot keep its files in {theirs}/webview: the folder {theirs} "
                          "belongs to another user (uid 65534).", proc.stderr.read().decode())
            self.assertEqual(os.listdir(theirs), [], "the page's storage went to the other user's folder")
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            if proc:
                proc.stderr.close()
            xvfb.stop()
            shutil.rmtree(top, ignore_errors=True)


class CleanChildren(unittest.TestCase):
    """Started from a shared folder with a PATH whose empty entry names it: what the shell
    starts, and what the desktop starts for it, neither searches nor starts there."""

    def setUp(self):
        self.shared = tempfile.mkdtemp(prefix="velmar-shared-")
        os.chmod(self.shared, 0o1777)
        self.mark = os.path.join(self.shared, "planted-ran")
        planted = os.path.join(self.shared, "sec-browser")
        with open(planted, "w") as f:
            f.write(f"#!/bin/sh\ntouch {self.mark}\n")
        os.chmod(planted, 0o755)
        os.chown(planted, OTHER, OTHER)
        self.shell = ShellSession(BINARY, {"VELMAR_PROJECT_ROOT": DEVBACKEND, "VELMAR_ENGINE_BIN": FAKE_ENGINE,
                                           "PATH": ":/usr/bin:/bin"}, cwd=self.shared)
        self.record = os.path.join(self.shell.home, "opened")
        apps = os.path.join(self.shell.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        recorder = os.path.join(self.shell.home, "record-start")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$(pwd -P)" "$PATH" >> "{self.record}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "velmar-test-web.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Browser\nExec=sec-browser %u\n"
                    "NoDisplay=true\nMimeType=x-scheme-handler/https;\n")
        with open(os.path.join(apps, "velmar-test-mail.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Mail\nExec={recorder} %u\n"
                    "NoDisplay=true\nMimeType=x-scheme-handler/mailto;\n")
        config = os.path.join(self.shell.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=velmar-test-web.desktop\n"
                    "x-scheme-handler/mailto=velmar-test-mail.desktop\n")

    def tearDown(self):
        self.shell.close()
        shutil.rmtree(self.shared, ignore_errors=True)

    def environ(self, pid):
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)

    def test_children_and_the_link_handler_start_clean(self):
        shell = self.shell
        home = os.path.realpath(shell.home)
        shell.invoke("plugin:opener|open_url", {"url": "https://example.invalid/"})
        self.assertEqual(shell.invoke("plugin:opener|open_url", {"url": "mailto:someone@example.invalid"}),
                         ("ok", None))
        self.assertTrue(wait_for(lambda: os.path.exists(self.record), timeout=10), "the mail handler never ran")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.mark), "the link handler ran the program planted in the working folder")
        with open(self.record) as f:
            self.assertEqual(f.read().splitlines(), [home, "/usr/bin:/bin"])

        self.assertTrue(wait_for(lambda: shell.invoke("get_backend_info")[0] == "ok", timeout=40))
        backend = shell.invoke("get_backend_info")[1]["pid"]
        self.assertEqual(self.environ(backend)["PATH"], "/usr/bin:/bin")
        status, info = shell.invoke("start_engine")
        self.assertEqual(status, "ok", info)
        runtime = os.path.join(shell.home, ".local", "share", APP_ID, "engine-runtime.json")
        with open(runtime) as f:
            engine = json.load(f)["pid"]
        self.assertEqual(os.path.realpath(f"/proc/{engine}/cwd"), home)
        self.assertEqual(self.environ(engine)["PATH"], "/usr/bin:/bin")


class EngineRunners(unittest.TestCase):
    """A stand-in engine that starts a runner of its own, as a real engine starts
    its model runners: none is left after a stop, a restart or the shell's end."""

    def session(self, runners):
        return ShellSession(BINARY, {
            "VELMAR_PROJECT_ROOT": DEVBACKEND,
            "VELMAR_ENGINE_BIN": FAKE_ENGINE,
            "FAKE_ENGINE_CHILD_PID": runners,
            "FAKE_ENGINE_OUTLIVE_PARENT": "1",
            "FAKE_ENGINE_MAX_LIFETIME": "90",
        })

    def runners(self, path):
        try:
            with open(path) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def started_runner(self, shell, path, count):
        status, info = shell.invoke("start_engine") if count == 1 else shell.invoke("restart_engine")
        self.assertEqual(status, "ok", info)
        self.assertTrue(wait_for(lambda: len(self.runners(path)) >= count, timeout=10), "no runner started")
        return self.runners(path)[count - 1]

    def shell_pid(self, shell):
        status, info = shell.invoke("get_backend_info")
        self.assertEqual(status, "ok", info)
        with open(f"/proc/{info['pid']}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])

    def test_stop_restart_and_the_shells_end(self):
        for ending in (signal.SIGTERM, signal.SIGSEGV):
            with self.subTest(ending=ending.name):
                path = tempfile.mktemp(prefix="velmar-runners-")
                shell = self.session(path)
                try:
                    first = self.started_runner(shell, path, 1)
                    self.assertEqual(shell.invoke("stop_engine")[0], "ok")
                    self.assertTrue(wait_for(lambda: gone(first), timeout=5), "the runner outlived stop_engine")
                    second = self.started_runner(shell, path, 2)
                    third = self.started_runner(shell, path, 3)
                    self.assertTrue(wait_for(lambda: gone(second), timeout=5), "the runner outlived the restart")
                    self.assertFalse(gone(third))
                    os.kill(self.shell_pid(shell), ending)
                    self.assertTrue(wait_for(lambda: gone(third), timeout=10),
                                    f"the runner outlived the shell's end by {ending.name}")
                finally:
                    for pid in self.runners(path):
                        if not gone(pid):
                            os.kill(pid, signal.SIGKILL)
                    shell.close()
                    if os.path.exists(path):
                        os.unlink(path)


if __name__ == "__main__":
    unittest.main()
