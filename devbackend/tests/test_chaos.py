"""The seeded trouble of the race tests: delays, failures, spoiled rows, the log."""
import threading
import time
import unittest

from support import Backend

DIRECT = {"X-Velmar-Direct": "1"}


def chaos_env(seed, failures, max_delay_ms=0):
    return {"VELMAR_DEVBACKEND_CHAOS_SEED": str(seed),
            "VELMAR_DEVBACKEND_CHAOS_FAILURES": str(failures),
            "VELMAR_DEVBACKEND_CHAOS_MAX_DELAY_MS": str(max_delay_ms)}


def fates(seed, n=30):
    """The status and the spoiled row (if any) of n reads of the session list."""
    b = Backend(chaos_env(seed, 0.5))
    try:
        for _ in range(n):
            b.request("GET", "/sessions")
        # A request is logged as ended just after its answer is sent: the last
        # one may still be ending when its answer has arrived here.
        deadline = time.monotonic() + 10
        while True:
            log = b.request("GET", "/dev/chaos")[1]["log"]
            if all(e["done"] for e in log) or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        return [(e["status"], e["fault"]) for e in log]
    finally:
        b.stop()


class ChaosTest(unittest.TestCase):
    def test_off_without_a_seed(self):
        b = Backend()
        try:
            b.request("POST", "/sessions/x/label", {"label": "a"})
            report = b.request("GET", "/dev/chaos")[1]
            self.assertEqual((report["on"], report["log"]), (False, []))
        finally:
            b.stop()

    def test_a_seed_gives_every_request_the_same_fate(self):
        a, again, other = fates(7), fates(7), fates(8)
        self.assertEqual(a, again)
        self.assertNotEqual(a, other)
        kinds = {f["kind"] for _, f in a if f}
        self.assertEqual(kinds, {"status", "row"})

    def test_faults_are_named_and_a_failed_change_is_not_applied(self):
        b = Backend(chaos_env(1, 1.0))
        try:
            before = b.request("GET", "/config/storage", headers=DIRECT)[1]
            flipped = {"save_transcripts": not before["save_transcripts"]}
            status, body, _ = b.request("PUT", "/config/storage", flipped)
            self.assertIn(status, (500, 502, 503))
            self.assertRegex(body["detail"], r"^injected fault \d+$")
            self.assertEqual(b.request("GET", "/config/storage", headers=DIRECT)[1], before)
            # Reads fail with a status or answer with one row spoiled; the log says which.
            seen = set()
            for _ in range(12):
                status, body, _ = b.request("GET", "/sessions")
                clean = b.request("GET", "/sessions", headers=DIRECT)[1]
                entry = b.request("GET", "/dev/chaos")[1]["log"][-1]
                seen.add(entry["fault"]["kind"])
                if entry["fault"]["kind"] == "status":
                    self.assertEqual(body, {"detail": entry["fault"]["id"]})
                    continue
                where = entry["fault"]["where"]
                row = body[where["list"]][where["index"]]
                good = clean[where["list"]][where["index"]]
                self.assertEqual(row["id"], good["id"])
                self.assertNotEqual(type(row[where["field"]]), type(good[where["field"]]))
                self.assertEqual({k: v for k, v in row.items() if k != where["field"]},
                                 {k: v for k, v in good.items() if k != where["field"]})
            self.assertEqual(seen, {"status", "row"})
            log = b.request("GET", "/dev/chaos")[1]["log"]
            self.assertEqual(log[0]["method"], "PUT")
            self.assertEqual(log[0]["body"], flipped)
            # A request failed before its handler ran was never applied; the others were, in order.
            self.assertIsNone(log[0]["applied"])
            applied = [e["applied"] for e in log[1:] if e["fault"]["kind"] == "row"]
            self.assertEqual(applied, sorted(applied))
            self.assertTrue(all(isinstance(n, int) for n in applied))
            # Direct reads and /dev/ paths are not in the log.
            self.assertEqual(len(log), 13)
        finally:
            b.stop()

    def test_answers_overlap_and_the_knob_turns_off(self):
        b = Backend(chaos_env(3, 0.0, max_delay_ms=3000))
        try:
            threads = [threading.Thread(target=b.request, args=("GET", "/notes"))
                       for _ in range(6)]
            for t in threads:
                t.start()
            most = 0
            deadline = time.monotonic() + 10
            while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
                most = max(most, b.request("GET", "/dev/chaos")[1]["in_flight"])
                time.sleep(0.01)
            for t in threads:
                t.join()
            self.assertGreaterEqual(most, 2)
            self.assertEqual(b.request("GET", "/dev/chaos")[1]["in_flight"], 0)
            b.request("POST", "/dev/chaos", {"on": False, "clear_log": True})
            b.request("GET", "/notes")
            self.assertEqual(b.request("GET", "/dev/chaos")[1]["log"], [])
        finally:
            b.stop()


if __name__ == "__main__":
    unittest.main()
