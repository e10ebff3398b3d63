"""The recording simulation and the sessions area, in process."""
import base64
import io
import os
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from backend.api import Api, ApiError, new_state  # noqa: E402


class Area(unittest.TestCase):
    def setUp(self):
        os.environ["VELMAR_DEVBACKEND_RECORDING_STEP_MS"] = "50"
        self.api = Api(new_state(tempfile.mkdtemp()))

    def tearDown(self):
        os.environ.pop("VELMAR_DEVBACKEND_RECORDING_STEP_MS", None)

    def call(self, method, path, body=None, **query):
        status, value = self.api.handle(method, path, {k: [str(v)] for k, v in query.items()}, body)
        self.assertEqual(status, 200, value)
        return value


class RecordingTest(Area):
    def test_script_events_after_the_cursor_and_a_saved_session_on_stop(self):
        first = self.call("POST", "/recording/start", {"device": None, "system_device": None})
        self.assertEqual(first["state"], "recording")
        # A reader that comes back late still sees the provisional line in one
        # answer and its retraction in a later one.
        time.sleep(0.6)
        shown = retracted = False
        for _ in range(20):
            inc = self.call("GET", "/recording/status", since_ev=1)
            self.assertNotIn("lines", inc)
            kinds = [e.get("type") for e in inc["events"]]
            seqs = [e["line"]["seq"] for e in inc["events"] if e.get("type") == "line"]
            retracted = "retract" in kinds
            shown = shown or (3 in seqs and not retracted)
            if retracted:
                break
        self.assertTrue(retracted)
        self.assertTrue(shown, "an answer held the provisional line before its retraction")
        full = self.call("GET", "/recording/status", since_ev=0)
        self.assertNotIn(3, [l["seq"] for l in full["lines"]], "the retracted line is gone")
        self.assertEqual(full["alerts"][0]["kind"], "question")
        stop = self.call("POST", "/recording/stop")
        self.assertTrue(stop["transcript_path"])
        ids = [s["id"] for s in self.call("GET", "/sessions")["sessions"]]
        self.assertIn(first["session_id"], ids)
        self.assertEqual(self.call("GET", "/recording/status")["state"], "idle")

    def test_lines_as_of_an_event_without_moving_the_script(self):
        self.call("POST", "/recording/start", {"device": None, "system_device": None})
        time.sleep(0.4)
        full = self.call("GET", "/recording/status", since_ev=0)
        time.sleep(0.3)
        # At the event a full read was answered at: the same lines, and the
        # script has not moved on for it.
        at = self.call("GET", "/recording/status", at_ev=full["ev"])
        self.assertEqual(at["lines"], full["lines"])
        self.assertEqual(at["ev"], full["ev"])
        self.assertEqual(self.call("GET", "/recording/status", at_ev=full["ev"])["ev"], full["ev"])
        later = self.call("GET", "/recording/status", since_ev=0)
        self.assertGreater(later["ev"], full["ev"])
        self.assertEqual(self.call("GET", "/recording/status", at_ev=0)["lines"], [])

    def test_bad_start_bodies_are_refused(self):
        for body in ({"device": "usb"}, {"device": True}, {"device": None, "system_device": "x"}):
            with self.subTest(body=body), self.assertRaises(ApiError):
                self.api.handle("POST", "/recording/start", {}, body)


class SessionsTest(Area):
    def test_trash_keeps_only_what_is_within_the_retention(self):
        trash = self.call("GET", "/sessions/trash")
        self.assertEqual([t["id"] for t in trash["trash"]], ["20250110-080000"])
        self.assertEqual(trash["retention_days"], 30)

    def test_playback_is_a_real_wav_and_split_needs_lines_on_both_sides(self):
        sid = self.call("GET", "/sessions")["sessions"][0]["id"]
        audio = base64.b64decode(self.call("GET", f"/sessions/{sid}/playback")["b64"])
        with wave.open(io.BytesIO(audio)) as w:
            self.assertEqual(w.getnchannels(), 1)
            self.assertGreater(w.getnframes(), 8000)
        with self.assertRaises(ApiError):
            self.api.handle("POST", f"/sessions/{sid}/split", {}, {"at_seconds": 99999})
        self.assertTrue(self.call("POST", f"/sessions/{sid}/split", {"at_seconds": 3671})["audio_split"])

    def test_a_model_that_cannot_run_answers_503(self):
        sid = self.call("GET", "/sessions")["sessions"][0]["id"]
        self.call("POST", "/dev/llm", {"down": True})
        with self.assertRaises(ApiError) as err:
            self.api.handle("POST", f"/sessions/{sid}/summarize", {}, None)
        self.assertEqual(err.exception.status, 503)

    def test_a_question_whose_cancel_came_first_leaves_nothing(self):
        sid = self.call("GET", "/sessions")["sessions"][0]["id"]
        self.call("POST", "/sessions/ask/cancel", {"request_id": "r-1"})
        self.call("POST", f"/sessions/{sid}/ask", {"question": "When?", "request_id": "r-1"})
        self.call("POST", f"/sessions/{sid}/ask", {"question": "Who?", "request_id": "r-2"})
        ask = next(x for x in self.call("GET", "/sessions")["sessions"] if x["id"] == sid)["ask"]
        self.assertEqual([e["question"] for e in ask], ["Who?"])


if __name__ == "__main__":
    unittest.main()
