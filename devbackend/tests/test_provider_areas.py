"""The stand-in's AI provider, engine and settings paths that the settings and onboarding use."""
import time
import unittest

from support import Backend


class ProviderAreasTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = Backend()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()

    def test_key_state_is_the_backends_and_the_key_is_never_echoed(self):
        b = self.b
        b.request("PUT", "/config/llm", {"provider": "openai", "api_key_present": True})
        status, cfg, _ = b.request("GET", "/config/llm")
        self.assertEqual((status, cfg["api_key_present"]), (200, False))
        b.request("PUT", "/config/llm/key", {"provider": "openai", "api_key": "sk-secret"})
        _, cfg, _ = b.request("GET", "/config/llm")
        self.assertEqual((cfg["api_key_present"], cfg["api_key_source"]), (True, "keychain"))
        self.assertNotIn("sk-secret", str(cfg))
        _, models, _ = b.request("POST", "/config/llm/models", {"provider": "openai",
                                                                 "api_key_env": ""})
        self.assertTrue(models["ok"])
        b.request("DELETE", "/config/llm/key?provider=openai")
        _, cfg, _ = b.request("GET", "/config/llm")
        self.assertFalse(cfg["api_key_present"])
        self.assertNotIn("sk-secret", self.b.output())

    def test_prompt_overrides_are_written_into_the_list_that_a_read_answers(self):
        b = self.b
        _, before, _ = b.request("GET", "/config/prompts")
        status, answer, _ = b.request("PUT", "/config/prompts",
                                      {"prompts": {"summary": "Be brief.", "tasks": ""}})
        self.assertEqual(status, 200, answer)
        _, after, _ = b.request("GET", "/config/prompts")
        self.assertIsInstance(after["prompts"], list)
        self.assertEqual(answer, after)
        overrides = {p["id"]: p["override"] for p in after["prompts"]}
        self.assertEqual(overrides["summary"], "Be brief.")
        self.assertEqual(overrides["tasks"], "")
        # the rest of each specification stays as it was
        self.assertEqual([dict(p, override="") for p in after["prompts"]],
                         [dict(p, override="") for p in before["prompts"]])
        for body in ({"prompts": {"nope": "x"}}, {"prompts": {"summary": 3}},
                     {"prompts": ["summary"]}):
            with self.subTest(body=body):
                self.assertEqual(b.request("PUT", "/config/prompts", body)[0], 422)
        _, still, _ = b.request("GET", "/config/prompts")
        self.assertEqual(still, after)
        b.request("PUT", "/config/prompts", {"prompts": {"summary": ""}})

    def test_one_pull_at_a_time_and_a_second_is_409(self):
        b = self.b
        b.request("POST", "/dev/engine", {"installed": True, "running": True})
        self.assertEqual(b.request("POST", "/engine/pull", {"model": "gemma2:2b"})[0], 200)
        status, answer, _ = b.request("POST", "/engine/pull", {"model": "phi3:mini"})
        self.assertEqual(status, 409, answer)
        deadline = time.monotonic() + 10
        while True:
            _, st, _ = b.request("GET", "/engine/pull/status")
            if st["done"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(st["done"])
        _, engine, _ = b.request("GET", "/engine/status")
        self.assertIn("gemma2:2b", engine["models"])

    def test_only_installed_models_are_selected_or_deleted_by_their_tagged_name(self):
        b = self.b
        b.request("POST", "/dev/engine", {"installed": True, "running": True,
                                          "models": ["llama3.2:latest", "phi3:mini"],
                                          "active_model": None})
        for path in ("/engine/select-model", "/engine/delete-model"):
            with self.subTest(path):
                status, answer, _ = b.request("POST", path, {"model": "gemma2:2b"})
                self.assertEqual((status, answer["detail"]),
                                 (404, "model gemma2:2b is not installed"))
        self.assertEqual(b.request("POST", "/engine/select-model", {"model": "llama3.2"})[0], 200)
        _, engine, _ = b.request("GET", "/engine/status")
        self.assertEqual(engine["active_model"], "llama3.2:latest")
        b.request("POST", "/engine/delete-model", {"model": "phi3:mini"})
        _, engine, _ = b.request("GET", "/engine/status")
        self.assertEqual((engine["models"], engine["active_model"]),
                         (["llama3.2:latest"], "llama3.2:latest"))
        b.request("POST", "/engine/delete-model", {"model": "llama3.2"})
        _, engine, _ = b.request("GET", "/engine/status")
        self.assertEqual((engine["models"], engine["active_model"]), ([], None))

    def test_mcp_ids_are_checked_and_the_registry_filters(self):
        b = self.b
        bad = {"servers": [{"id": "../x", "name": "X"}]}
        self.assertEqual(b.request("PUT", "/config/mcp", bad)[0], 422)
        dup = {"servers": [{"id": "a", "name": "A"}, {"id": "a", "name": "B"}]}
        self.assertEqual(b.request("PUT", "/config/mcp", dup)[0], 422)
        _, reg, _ = b.request("GET", "/mcp/registry?search=file&limit=20")
        self.assertEqual([s["title"] for s in reg["servers"]], ["Filesystem"])

    def test_storage_refuses_working_hours_backwards_and_keeps_read_only_keys(self):
        b = self.b
        status, _, _ = b.request("PUT", "/config/storage", {"working_hours_start": 18,
                                                            "working_hours_end": 9})
        self.assertEqual(status, 422)
        b.request("PUT", "/config/storage", {"diarization_available": {"ok": False}})
        _, cfg, _ = b.request("GET", "/config/storage")
        self.assertTrue(cfg["diarization_available"]["ok"])


if __name__ == "__main__":
    unittest.main()
