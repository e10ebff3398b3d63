"""Without a data folder set, the stand-in backend leaves nothing in the temporary directory."""
import os
import shutil
import tempfile
import unittest

from support import Backend


class DefaultDataDirTest(unittest.TestCase):
    def setUp(self):
        # A temporary directory of the test's own, so other runs cannot disturb the count.
        self.tmp = tempfile.mkdtemp(prefix="velmar-devbackend-tmp-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.b = Backend(env={"VELMAR_DEVBACKEND_DATA_DIR": "", "TMPDIR": self.tmp})
        self.addCleanup(self.b.stop)

    def made(self):
        return sorted(name for name in os.listdir(self.tmp) if name.startswith("velmar-devbackend-"))

    def test_a_run_that_writes_nothing_makes_nothing(self):
        self.assertEqual(self.b.request("GET", "/health")[0], 200)
        self.assertEqual(self.b.request("GET", "/config/diagnostics")[0], 200)
        self.b.stop()
        self.assertEqual(self.made(), [])

    def test_an_export_makes_the_folder_it_writes_to(self):
        status, body, _ = self.b.request("POST", "/diagnostics/export")
        self.assertEqual(status, 200)
        made = self.made()
        self.assertEqual(len(made), 1)
        self.assertTrue(body["path"].startswith(os.path.join(self.tmp, made[0]) + os.sep), body)
        self.assertTrue(os.path.isfile(body["path"]))


if __name__ == "__main__":
    unittest.main()
