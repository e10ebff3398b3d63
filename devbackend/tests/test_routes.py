"""The route table itself: one answer per path."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from backend.api import Api, new_state  # noqa: E402


class RouteTableTest(unittest.TestCase):
    def test_a_path_registered_twice_is_refused(self):
        api = Api(new_state(tempfile.mkdtemp()))
        method, pattern, _ = api.routes[0]
        with self.assertRaisesRegex(ValueError, "registered twice"):
            api.route(method, pattern.pattern[: -len(r"\Z")], lambda c: {})
        # the same path under another method is a route of its own
        other = "PATCH" if method != "PATCH" else "PUT"
        api.route(other, pattern.pattern[: -len(r"\Z")], lambda c: {})


if __name__ == "__main__":
    unittest.main()
