"""The shell in the tray: closing hides, the tray icon brings it back, Quit ends cleanly."""
import os
import subprocess
import tempfile
import time
import unittest

from harness import Xvfb, read_event_log, shell_environment, wait_for, xdotool

BINARY = os.environ["VELMAR_BINARY"]
DEVBACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devbackend"))


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


class ShellTrayTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velmar-tray-")
        self.xvfb = Xvfb()
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.home)
        # A window manager turns a close into a request the shell can refuse; trayer hosts the icon.
        self.helpers = [
            subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "32", "--expand", "false"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        ]
        time.sleep(1.0)
        self.shell = None

    def tearDown(self):
        if self.shell and self.shell.poll() is None:
            self.shell.kill()
            self.shell.wait()
        for proc in self.helpers:
            proc.terminate()
            proc.wait()
        self.xvfb.stop()

    def start_shell(self):
        self.shell = subprocess.Popen(
            [BINARY], env=shell_environment(self.home, self.xvfb.display, {"VELMAR_PROJECT_ROOT": DEVBACKEND}),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: any(l["event"] == "backend_ready" for l in read_event_log(self.home)),
                                 timeout=30))

    def visible_windows(self):
        found = xdotool(self.xvfb.display, "search", "--all", "--onlyvisible", "--pid", str(self.shell.pid),
                        "--name", "^Velmar$")
        return found.stdout.split()

    def main_window_visible(self):
        # The tray icon's own little window carries the same name; the main window is the big one.
        for window in self.visible_windows():
            geometry = xdotool(self.xvfb.display, "getwindowgeometry", window).stdout
            size = geometry.split("Geometry:")[1].split()[0]
            if int(size.split("x")[0]) >= 800:
                return window
        return None

    def tray_icon(self):
        found = xdotool(self.xvfb.display, "search", "--onlyvisible", "--class", "trayer")
        ids = found.stdout.split()
        return ids[0] if ids else None

    def click_tray(self, button):
        icon = wait_for(self.tray_icon, timeout=10)
        self.assertIsNotNone(icon, "no tray host window")
        xdotool(self.xvfb.display, "mousemove", "--window", icon, "10", "10")
        xdotool(self.xvfb.display, "click", str(button))

    def test_close_hides_tray_shows_and_quit_ends_cleanly(self):
        self.start_shell()
        self.assertTrue(wait_for(self.main_window_visible, timeout=10))

        window = self.main_window_visible()
        # Asked through the window manager, as the title bar's close button does.
        subprocess.run(["wmctrl", "-i", "-c", hex(int(window))], env=dict(os.environ, DISPLAY=self.xvfb.display),
                       check=True)
        self.assertTrue(wait_for(lambda: not self.main_window_visible(), timeout=10), "the window stayed")
        time.sleep(0.5)
        self.assertIsNone(self.shell.poll(), "closing the window ended the shell")

        self.click_tray(3)  # the menu opens on a right click, the window stays hidden
        time.sleep(0.5)
        xdotool(self.xvfb.display, "key", "Escape")
        self.assertFalse(self.main_window_visible())

        self.click_tray(1)
        self.assertTrue(wait_for(self.main_window_visible, timeout=10), "a left click did not show the window")

        backend = children_of(self.shell.pid)
        self.assertTrue(backend)
        self.click_tray(3)
        time.sleep(0.5)
        xdotool(self.xvfb.display, "key", "Up")  # the last item: "Quit"
        xdotool(self.xvfb.display, "key", "Return")
        self.assertEqual(self.shell.wait(20), 0)

        for pid in backend:
            self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10))
        events = [l["event"] for l in read_event_log(self.home)]
        self.assertEqual(events.count("app_quit"), 2)
        self.assertNotIn("sidecar_died", events)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "vi-vivurovad", "crash", "session.lock")))

        # The next start finds a clean exit.
        self.start_shell()
        self.assertNotIn("previous_crash_detected", [l["event"] for l in read_event_log(self.home)])


if __name__ == "__main__":
    unittest.main()
