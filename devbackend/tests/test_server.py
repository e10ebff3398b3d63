"""The stand-in backend as the shell and the web UI see it: a real child process."""
import base64
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import zipfile

from support import DEVBACKEND, Backend


class SharedBackendTest(unittest.TestCase):
    """One stand-in backend for every test of the class."""

    @classmethod
    def setUpClass(cls):
        cls.b = Backend()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()


class TokenTest(SharedBackendTest):
    def test_every_request_needs_the_bearer_token(self):
        token = self.b.info["token"]
        cases = [
            ("no header", False, 401),
            ("wrong token", "x" * len(token), 401),
            ("token with a suffix", token + "x", 401),
            ("empty token", "", 401),
            ("right token", token, 200),
        ]
        for name, tok, want in cases:
            with self.subTest(name):
                for path in ("/health", "/tasks", "/no/such/path"):
                    status, body, _ = self.b.request("GET", path, token=tok)
                    if want == 401:
                        self.assertEqual(status, 401, path)
                        self.assertEqual(body, {"detail": "unauthorized"})
                    else:
                        self.assertIn(status, (200, 404), path)

    def test_scheme_is_case_sensitive_and_header_must_match_exactly(self):
        token = self.b.info["token"]
        for header in ("bearer " + token, "Bearer  " + token, token, "Basic " + token):
            status, _, _ = self.b.request("GET", "/health", token=False,
                                          headers={"Authorization": header})
            self.assertEqual(status, 401, header)

    def test_health(self):
        self.assertEqual(self.b.request("GET", "/health")[:2], (200, {"ok": True}))

    def test_cors_preflight_without_token_for_local_origins_only(self):
        status, _, headers = self.b.request(
            "OPTIONS", "/config/llm", token=False,
            headers={"Origin": "http://localhost:1420",
                     "Access-Control-Request-Method": "PUT",
                     "Access-Control-Request-Headers": "authorization, content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "http://localhost:1420")
        self.assertEqual(headers["Access-Control-Allow-Methods"], "GET, POST, PUT, PATCH, DELETE")
        self.assertEqual(headers["Access-Control-Allow-Headers"], "Authorization, Content-Type")

        status, _, headers = self.b.request("OPTIONS", "/config/llm", token=False,
                                            headers={"Origin": "https://evil.example"})
        self.assertEqual(status, 204)
        self.assertNotIn("Access-Control-Allow-Origin", headers)

        # Answers carry the header too, so the dev page can read them (errors included).
        status, _, headers = self.b.request("GET", "/health", token=False,
                                            headers={"Origin": "http://127.0.0.1:1420"})
        self.assertEqual(status, 401)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "http://127.0.0.1:1420")

    def test_bad_bodies(self):
        status, body, _ = self.b.request("POST", "/diagnostics/log", body=b"{not json")
        self.assertEqual((status, body), (400, {"detail": "invalid JSON body"}))
        status, body, _ = self.b.request("POST", "/diagnostics/log", body=[1, 2])
        self.assertEqual(status, 422)
        status, body, _ = self.b.request("POST", "/diagnostics/log",
                                         body={"entries": [{"event": "x", "level": "loud"}]})
        self.assertEqual(status, 422)
        status, body, _ = self.b.request("DELETE", "/health")
        self.assertEqual(status, 405)

    def test_the_token_never_reaches_the_output(self):
        self.b.request("GET", "/health")
        self.b.request("GET", "/health?x=1", token="wrong")
        self.b.wait_for_line(r'"GET /health" 401')
        self.assertNotIn(self.b.info["token"], self.b.output())


class LongSessionTest(SharedBackendTest):
    def test_a_long_sessions_playback_is_made_once_and_served_whole(self):
        status, made, _ = self.b.request("POST", "/dev/sessions/long", body={"minutes": 2})
        self.assertEqual(status, 200)
        path = "/sessions/%s/playback" % made["id"]
        status, first, headers = self.b.request("GET", path)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(self.b.request("GET", path)[1], first)
        with wave.open(io.BytesIO(base64.b64decode(first["b64"]))) as w:
            self.assertEqual(w.getnframes() // w.getframerate(), 120)
        self.assertEqual(first["mime"], "audio/wav")


class RuntimeFileTest(unittest.TestCase):
    def test_content_and_atomic_write(self):
        b = Backend(env={"VELMAR_DEVBACKEND_REPORT_DELAY": "0.5"}, wait=False)
        try:
            seen = []
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    with open(b.runtime, encoding="utf-8") as f:
                        text = f.read()
                except FileNotFoundError:
                    continue
                seen.append(text)
                if len(seen) > 20:
                    break
            self.assertTrue(seen, "no runtime file appeared")
            # Every read saw the whole record: the file is never half written.
            for text in seen:
                record = json.loads(text)
            self.assertEqual(list(record), ["host", "port", "token", "pid"])
            self.assertEqual(record["host"], "127.0.0.1")
            self.assertEqual(record["pid"], b.proc.pid)
            self.assertIsInstance(record["port"], int)
            self.assertGreaterEqual(len(record["token"]), 32)
            # It listens before it reports, and the record is the live one.
            b.info = record
            self.assertEqual(b.request("GET", "/health")[:2], (200, {"ok": True}))
            # Only the owner may read the token; no temporary file is left behind.
            self.assertEqual(stat.S_IMODE(os.stat(b.runtime).st_mode), 0o600)
            self.assertEqual([n for n in os.listdir(b.dir) if n.endswith(".tmp")], [])
        finally:
            b.stop()

    def test_each_run_has_its_own_token_and_port(self):
        a, b = Backend(), Backend()
        try:
            self.assertNotEqual(a.info["token"], b.info["token"])
            self.assertNotEqual(a.info["port"], b.info["port"])
            self.assertEqual(a.request("GET", "/health", token=b.info["token"])[0], 401)
        finally:
            a.stop()
            b.stop()


class KnobTest(unittest.TestCase):
    def test_exit_after_with_code(self):
        b = Backend(env={"VELMAR_DEVBACKEND_EXIT_AFTER": "0.3",
                         "VELMAR_DEVBACKEND_EXIT_CODE": "7"})
        try:
            self.assertEqual(b.proc.wait(10), 7)
        finally:
            b.stop()

    def test_exits_when_its_supervisor_is_gone(self):
        cases = [("a supervisor that ends", True), ("a supervisor that stays", False)]
        for name, ends in cases:
            with self.subTest(name):
                supervisor = subprocess.Popen(["sleep", "60"])
                b = Backend(env={"VELMAR_SUPERVISOR_PID": str(supervisor.pid)})
                try:
                    if ends:
                        supervisor.kill()
                        supervisor.wait()
                        self.assertEqual(b.proc.wait(10), 0)
                        b.wait_for_line(r"supervisor %d is gone; exiting" % supervisor.pid)
                    else:
                        with self.assertRaises(subprocess.TimeoutExpired):
                            b.proc.wait(1.0)
                finally:
                    b.stop()
                    supervisor.kill()
                    supervisor.wait()

    def test_exits_when_its_supervisor_is_gone_with_the_reader_of_its_output(self):
        # A supervisor killed outright takes the read end of the output pipe with it.
        supervisor = subprocess.Popen(["sleep", "60"])
        read_end, write_end = os.pipe()
        data = tempfile.mkdtemp(prefix="velmar-devbackend-test-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMAR_")}
        env.update(VELMAR_SUPERVISOR_PID=str(supervisor.pid), VELMAR_DEVBACKEND_DATA_DIR=data,
                   PYTHONDONTWRITEBYTECODE="1")
        runtime = os.path.join(data, "backend-runtime.json")
        proc = subprocess.Popen(
            [sys.executable, "-m", "backend.server", "--token-file", runtime],
            cwd=DEVBACKEND, env=env, stdout=write_end, stderr=write_end)
        os.close(write_end)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(runtime) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.exists(runtime), "the stand-in reported")
            os.close(read_end)
            read_end = None
            supervisor.kill()
            supervisor.wait()
            self.assertEqual(proc.wait(10), 0)
        finally:
            if read_end is not None:
                os.close(read_end)
            proc.kill()
            proc.wait()
            supervisor.kill()
            supervisor.wait()

    def test_report_delay(self):
        b = Backend(env={"VELMAR_DEVBACKEND_REPORT_DELAY": "1.5"}, wait=False)
        try:
            port = b.listening_port()
            # It already answers, but has not reported yet.
            self.assertFalse(os.path.exists(b.runtime))
            started = time.monotonic()
            info = b.wait_for_runtime()
            self.assertEqual(info["port"], port)
            self.assertGreater(time.monotonic() - started, 0.5)
        finally:
            b.stop()

    def test_never_report(self):
        b = Backend(env={"VELMAR_DEVBACKEND_NEVER_REPORT": "1"}, wait=False)
        try:
            port = b.listening_port()
            time.sleep(1.0)
            self.assertFalse(os.path.exists(b.runtime))
            self.assertIsNone(b.proc.poll())
            status, _, _ = b.request("GET", "/health", token="unknown", port=port)
            self.assertEqual(status, 401)
        finally:
            b.stop()

    def test_invalid_runtime_file(self):
        b = Backend(env={"VELMAR_DEVBACKEND_INVALID_RUNTIME": "1"}, wait=False)
        try:
            b.wait_for_line("runtime file written")
            with open(b.runtime, encoding="utf-8") as f:
                text = f.read()
            with self.assertRaises(ValueError):
                json.loads(text)
        finally:
            b.stop()

    def test_slow_answers(self):
        b = Backend(env={"VELMAR_DEVBACKEND_RESPONSE_DELAY": "0.6"})
        try:
            started = time.monotonic()
            self.assertEqual(b.request("GET", "/health")[0], 200)
            self.assertGreaterEqual(time.monotonic() - started, 0.6)
        finally:
            b.stop()

    def test_unhealthy(self):
        b = Backend(env={"VELMAR_DEVBACKEND_UNHEALTHY": "1"})
        try:
            status, body, _ = b.request("GET", "/health")
            self.assertEqual(status, 503)
            self.assertFalse(body["ok"])
        finally:
            b.stop()


class JobTest(SharedBackendTest):
    def poll(self, job_id, timeout=10):
        answers = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, body, _ = self.b.request("GET", "/jobs/" + job_id)
            self.assertEqual(status, 200)
            answers.append(body)
            if body["status"] != "running":
                return answers
            time.sleep(0.05)
        self.fail("job still running")

    def test_running_then_done_with_progress(self):
        status, first, _ = self.b.request("POST", "/dev/jobs",
                                          body={"duration_ms": 400, "result": {"n": 3}})
        self.assertEqual(status, 200)
        self.assertEqual(first["status"], "running")
        answers = self.poll(first["job_id"])
        running = [a for a in answers if a["status"] == "running"]
        self.assertTrue(running)
        progress = [a["progress"] for a in running]
        self.assertEqual(progress, sorted(progress))
        self.assertTrue(all(0 <= p < 1 for p in progress))
        self.assertEqual(answers[-1]["status"], "done")
        self.assertEqual(answers[-1]["n"], 3)

    def test_errors_and_first_answers(self):
        status, first, _ = self.b.request("POST", "/dev/jobs", body={
            "duration_ms": 50, "error": "boom", "code": "E42"})
        last = self.poll(first["job_id"])[-1]
        self.assertEqual((last["status"], last["error"], last["code"]), ("error", "boom", "E42"))

        table = [
            ({"first": "done", "result": {"x": 1}}, {"status": "done", "x": 1}),
            ({"first": "error", "error": "nope"}, {"status": "error", "error": "nope"}),
            ({"first": "running-without-id"}, {"status": "running"}),
        ]
        for body, want in table:
            with self.subTest(body):
                status, answer, _ = self.b.request("POST", "/dev/jobs", body=body)
                self.assertEqual((status, answer), (200, want))

        status, body, _ = self.b.request("POST", "/dev/jobs", body={"duration_ms": -1})
        self.assertEqual(status, 422)

    def test_forgotten_and_unknown_jobs_are_404(self):
        status, first, _ = self.b.request("POST", "/dev/jobs", body={"forget": True})
        self.assertEqual(first["status"], "running")
        self.assertEqual(self.b.request("GET", "/jobs/" + first["job_id"])[0], 404)
        self.assertEqual(self.b.request("GET", "/jobs/nope")[0], 404)

    def test_session_export_is_a_job(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.zip")
            status, first, _ = self.b.request("POST", "/sessions/export", body={"path": path})
            self.assertEqual(first["status"], "running")
            last = self.poll(first["job_id"])[-1]
            self.assertEqual(last["status"], "done")
            self.assertEqual(last["path"], path)
            self.assertIn("sessions", last)
            self.assertIn("skipped", last)
        self.assertEqual(self.b.request("POST", "/sessions/export", body={"path": 5})[0], 422)

    def backup(self, kind, path):
        status, first, _ = self.b.request("POST", "/sessions/" + kind, body={"path": path})
        self.assertEqual(status, 200, first)
        return self.poll(first["job_id"])[-1]

    def test_session_backup_writes_and_reads_a_real_zip(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "backup.zip")
            done = self.backup("export", path)
            self.assertEqual((done["status"], done["sessions"]), ("done", 3))
            with zipfile.ZipFile(path) as z:
                manifest = json.loads(z.read("manifest.json"))
                self.assertEqual(len(manifest["sessions"]), 3)
                # The session in the trash stays out.
                self.assertNotIn("20250110-080000", manifest["sessions"])
                for sid in manifest["sessions"]:
                    self.assertEqual(json.loads(z.read("sessions/%s/session.json" % sid))["id"], sid)
                known = manifest["sessions"][0]
            # Restoring its own sessions adds nothing.
            done = self.backup("import", path)
            self.assertEqual((done["sessions"], done["skipped"]), (0, 3))

            # One new session and one known one.
            other = os.path.join(d, "other.zip")
            with zipfile.ZipFile(other, "w") as z:
                z.writestr("manifest.json", json.dumps({
                    "format": "velmar-sessions", "version": 1,
                    "sessions": ["s-new", known]}))
                z.writestr("sessions/s-new/session.json", json.dumps({"id": "s-new", "title": "New"}))
                z.writestr("sessions/%s/session.json" % known,
                           json.dumps({"id": known, "title": "Changed"}))
            done = self.backup("import", other)
            self.assertEqual((done["sessions"], done["skipped"]), (1, 1))

            broken = os.path.join(d, "broken.zip")
            with open(broken, "wb") as f:
                f.write(b"not a zip at all")
            cases = [
                (broken, "Import failed"),
                (os.path.join(d, "missing.zip"), "Import failed"),
            ]
            for archive, text in cases:
                with self.subTest(archive):
                    done = self.backup("import", archive)
                    self.assertEqual(done["status"], "error")
                    self.assertIn(text, done["error"])
            done = self.backup("export", os.path.join(d, "no-such-folder", "x.zip"))
            self.assertEqual(done["status"], "error")
            self.assertEqual(self.b.request("POST", "/sessions/export", body={"path": "rel.zip"})[0], 422)

    def test_hotkeys_are_stored_and_checked(self):
        table = [({"hotkeys": {"mute": "Alt+F9", "summary": "", "question": "F8"}}, 200),
                 ({"hotkeys": {"dance": "F1"}}, 422),
                 ({"hotkeys": {"mute": 5}}, 422),
                 ({"hotkeys": "F1"}, 422)]
        for body, want in table:
            with self.subTest(body):
                self.assertEqual(self.b.request("PUT", "/config/hotkeys", body=body)[0], want)
        self.assertEqual(self.b.request("GET", "/config/hotkeys")[1]["hotkeys"]["mute"], "Alt+F9")

    def test_mute_and_quick_notes_only_while_recording(self):
        self.assertEqual(self.b.request("POST", "/recording/mic_muted", body={"muted": True})[0], 409)
        self.b.request("POST", "/recording/start", body={"device": None, "system_device": None})
        try:
            status, body, _ = self.b.request("POST", "/recording/mic_muted", body={"muted": True})
            self.assertEqual((status, body["mic_muted"]), (200, True))
            # A note of what was said, or a message that nothing was yet.
            summary = self.b.request("POST", "/recording/quick_note", body={"kind": "summary"})[1]
            self.assertTrue("text" in (summary.get("note") or {}) or "message" in summary, summary)
            self.assertIn("message", self.b.request("POST", "/recording/quick_note",
                                                    body={"kind": "question"})[1])
            self.assertEqual(self.b.request("POST", "/recording/quick_note",
                                            body={"kind": "poem"})[0], 422)
        finally:
            self.b.request("POST", "/recording/stop")


class ApiTest(SharedBackendTest):
    def test_log_sink_and_feed_filters(self):
        entries = [
            {"event": "ui_opened", "level": "info", "fields": {"screen": "board"}},
            {"event": "backend_call_failed", "level": "warn",
             "fields": {"path": "/tasks", "error": "Needle in a haystack"}},
            {"event": "window_error", "level": "error", "fields": {"error": "x"}},
        ]
        status, body, _ = self.b.request("POST", "/diagnostics/log", body={"entries": entries})
        self.assertEqual((status, body["stored"]), (200, 3))

        def events(query):
            status, body, _ = self.b.request("GET", "/diagnostics/logs?" + query)
            self.assertEqual(status, 200)
            return [e["event"] for e in body["entries"]]

        self.assertEqual(events("limit=300&source=frontend"),
                         ["window_error", "backend_call_failed", "ui_opened"])
        self.assertEqual(events("limit=300&level=warn&source=frontend"),
                         ["window_error", "backend_call_failed"])
        self.assertEqual(events("limit=300&level=error"), ["window_error"])
        self.assertEqual(events("limit=300&q=needle"), ["backend_call_failed"])
        self.assertEqual(events("limit=1&source=frontend"), ["window_error"])
        self.assertIn("backend_started", events("limit=300&source=python"))
        self.assertEqual(self.b.request("GET", "/diagnostics/logs?level=loud")[0], 422)
        for e in self.b.request("GET", "/diagnostics/logs?limit=300")[1]["entries"]:
            self.assertEqual(set(e), {"ts", "level", "source", "event", "fields"})
            self.assertRegex(e["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_diagnostics_config_round_trip_and_checks(self):
        status, cfg, _ = self.b.request("GET", "/config/diagnostics")
        self.assertEqual(status, 200)
        self.assertTrue(cfg["crash_prompt_enabled"])
        self.assertEqual(cfg["retention_days"], 14)
        status, cfg, _ = self.b.request("PUT", "/config/diagnostics", body={
            "usage_stats_enabled": True, "crash_prompt_enabled": False, "verbose": False,
            "retention_days": 30})
        self.assertEqual(status, 200)
        self.assertFalse(cfg["crash_prompt_enabled"])
        self.assertRegex(cfg["consented_at"], r"^\d{4}-")
        for bad in ({"retention_days": 0}, {"retention_days": "7"}, {"verbose": "yes"}):
            self.assertEqual(self.b.request("PUT", "/config/diagnostics", body=bad)[0], 422, bad)
        self.b.request("PUT", "/config/diagnostics", body={"crash_prompt_enabled": True,
                                                           "usage_stats_enabled": False})

    def test_export_writes_a_zip(self):
        status, body, _ = self.b.request("POST", "/diagnostics/export")
        self.assertEqual(status, 200)
        self.assertTrue(body["path"].endswith(".zip"))
        self.assertTrue(os.path.isfile(body["path"]))

    def test_start_sequence_reads(self):
        want = {
            "/recording/status": ["state", "seconds", "ev", "mic_muted"],
            "/recording/devices": ["devices"],
            "/config/consent": ["others_dont_ask"],
            "/config/hotkeys": ["hotkeys"],
            "/config/llm": ["provider", "model", "managed_local"],
            "/engine/status": ["running", "installed", "models", "active_model"],
            "/config/storage": ["save_transcripts", "save_recordings"],
            "/config/triggers": ["enabled", "rules"],
            "/config/tags": ["tags", "capture_mode"],
            "/config/mcp": ["servers", "tools"],
            "/config/prompts": ["prompts"],
            "/config/execution": ["dry_run"],
            "/config/onboarding": ["completed"],
            "/tasks": ["tasks"],
        }
        for path, keys in want.items():
            with self.subTest(path):
                status, body, _ = self.b.request("GET", path)
                self.assertEqual(status, 200)
                for key in keys:
                    self.assertIn(key, body)
        tasks = self.b.request("GET", "/tasks")[1]["tasks"]
        self.assertTrue(tasks)
        self.assertNotIn("rejected", [t["status"] for t in tasks])
        trash = self.b.request("GET", "/tasks?status=rejected")[1]["tasks"]
        self.assertEqual({t["status"] for t in trash}, {"rejected"})

    def test_trailing_slash_and_encoded_paths(self):
        self.assertEqual(self.b.request("GET", "/tasks/")[0], 200)
        # An encoded slash is part of a name, never a separator.
        self.assertEqual(self.b.request("GET", "/config%2Fllm")[0], 404)
        status, body, _ = self.b.request("POST", "/tasks/t%2D101/status", body={"status": "approved"})
        self.assertEqual(status, 200)
        self.b.request("POST", "/tasks/t-101/status", body={"status": "pending"})


if __name__ == "__main__":
    unittest.main()
