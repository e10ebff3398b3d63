"""Seeded trouble for the UI's race tests: every answer is delayed by a random
0 to `max_delay_ms` (part before the request is handled, the rest after, so
requests are applied and answered out of order), and a share of them fail
(a 5xx before the request is handled, or, for a list answer, one row with a
value of the wrong type). The same seed gives each request the same fate: the
draw depends on the seed, the method, the path and how many times that method
and path came before, not on timing.

Every request it touched is logged (the tests count the changing ones and
match the errors the page shows to the faults injected). Paths under "/dev/"
and requests carrying the header `X-Velmar-Direct: 1` (a test reading the
state behind the page's back) are left alone and not logged.
"""
import copy
import random
import threading
import time

# A row keeps its identity: the page must still know which row is odd.
IDENTITY = {"id", "instance_id", "item_id", "seq", "job_id", "provider", "session_id"}
FAULT_STATUSES = (500, 502, 503)
LOG_MAX = 20000


def wrong_type(value):
    """A JSON value of another type than `value`."""
    if isinstance(value, bool):
        return "yes"
    if isinstance(value, (int, float)):
        return "not a number"
    if isinstance(value, str):
        return 12345
    if isinstance(value, (list, dict)):
        return "not a list" if isinstance(value, list) else 7
    return None


class Chaos:
    def __init__(self, seed=None, max_delay_ms=1500.0, failures=0.1):
        self.lock = threading.Lock()
        self.on = seed is not None
        self.seed = seed
        self.max_delay_ms = max_delay_ms
        self.failures = failures
        self.counts = {}
        self.log = []
        self.in_flight = 0
        self.faults = 0
        self.applied_count = 0

    def settings(self):
        with self.lock:
            return {"on": self.on, "seed": self.seed, "max_delay_ms": self.max_delay_ms,
                    "failures": self.failures}

    def configure(self, body):
        """`POST /dev/chaos`: `on`, `seed`, `max_delay_ms`, `failures`; `clear_log`."""
        with self.lock:
            if "seed" in body:
                self.seed = body["seed"]
            if "max_delay_ms" in body:
                self.max_delay_ms = float(body["max_delay_ms"])
            if "failures" in body:
                self.failures = float(body["failures"])
            if "on" in body:
                self.on = bool(body["on"]) and self.seed is not None
            if body.get("clear_log"):
                self.log = []

    def report(self):
        with self.lock:
            return {"on": self.on, "seed": self.seed, "in_flight": self.in_flight,
                    "log": list(self.log)}

    def begin(self, method, path, body):
        """The fate of one request: an entry to pass to `before`, `after` and `end`, or None."""
        with self.lock:
            if not self.on:
                return None
            key = "%s %s" % (method, path)
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
            rng = random.Random("%s|%s|%d" % (self.seed, key, n))
            delay = rng.random() * self.max_delay_ms / 1000.0
            split = rng.random()
            fail = rng.random() < self.failures
            kind = rng.choice(("status", "row")) if fail else None
            entry = {"n": len(self.log), "method": method, "path": path, "body": body,
                     "fault": None, "status": None, "done": False, "applied": None}
            self.log.append(entry)
            del self.log[:-LOG_MAX]
            self.in_flight += 1
            return {"entry": entry, "rng": rng, "before": delay * split,
                    "after": delay * (1 - split), "kind": kind}

    def before(self, fate):
        """Waits the first part; a fault that answers instead of the handler gives (status, value)."""
        time.sleep(fate["before"])
        if fate["kind"] == "status":
            return self._fault(fate, "status", rng_status=fate["rng"].choice(FAULT_STATUSES))
        return None

    def after(self, fate, status, value):
        """The handler's answer, possibly with one row spoiled; then waits the rest."""
        if fate["kind"] == "row" and status == 200 and fate["entry"]["method"] == "GET":
            spoiled = self._spoil(fate, value)
            if spoiled is not None:
                value = spoiled
        time.sleep(fate["after"])
        return value

    def applied(self, fate):
        """Stamps the request with the order in which the handler ran (answers
        come back in another order: the rest of the delay follows)."""
        with self.lock:
            fate["entry"]["applied"] = self.applied_count
            self.applied_count += 1

    def end(self, fate, status):
        with self.lock:
            fate["entry"]["status"] = status
            fate["entry"]["done"] = True
            self.in_flight -= 1

    def _fault(self, fate, kind, rng_status=None, where=None):
        with self.lock:
            self.faults += 1
            fault_id = "injected fault %d" % self.faults
        fate["entry"]["fault"] = {"kind": kind, "id": fault_id}
        if where:
            fate["entry"]["fault"]["where"] = where
        if kind == "status":
            return rng_status, {"detail": fault_id}
        return None

    def _spoil(self, fate, value):
        """A copy of `value` with one value of one row of one of its lists of objects turned
        into another type, or None when it has no such list."""
        if not isinstance(value, dict):
            return None
        rng = fate["rng"]
        lists = sorted(k for k, v in value.items()
                       if isinstance(v, list) and any(isinstance(r, dict) for r in v))
        if not lists:
            return None
        key = rng.choice(lists)
        rows = [i for i, r in enumerate(value[key]) if isinstance(r, dict)]
        index = rng.choice(rows)
        row = value[key][index]
        fields = sorted(k for k, v in row.items() if k not in IDENTITY and v is not None)
        if not fields:
            return None
        field = rng.choice(fields)
        out = copy.deepcopy(value)
        out[key][index][field] = wrong_type(row[field])
        self._fault(fate, "row", where={"list": key, "index": index, "field": field})
        return out
