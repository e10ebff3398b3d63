#!/usr/bin/env python3
"""The stand-in backend with a clock, for the connection bench.

Runs `backend.server` from the folder in VELMAR_BENCH_DEVBACKEND and appends
to VELMAR_BENCH_TIMES one line per moment, wall-clock milliseconds first:
"runtime" when the runtime file is in place, "GET /path" when a request
arrived.
"""
import os
import sys
import time

sys.path.insert(0, os.environ["VELMAR_BENCH_DEVBACKEND"])

from backend import server  # noqa: E402

TIMES = os.environ["VELMAR_BENCH_TIMES"]


def note(text, at=None):
    with open(TIMES, "a", encoding="utf-8") as f:
        f.write("%.3f %s\n" % (time.time() * 1000 if at is None else at, text))


write_runtime_file = server.write_runtime_file


def timed_write(path, record, invalid=False):
    write_runtime_file(path, record, invalid)
    note("runtime")


log_request_line = server.Handler.log_request_line


def timed_log(handler, status, started):
    # `started` is the monotonic moment the request began: back to wall-clock time.
    arrived = time.time() * 1000 - (time.monotonic() - started) * 1000
    note("%s %s %d" % (handler.command, handler.path.split("?")[0], status), arrived)
    log_request_line(handler, status, started)


server.write_runtime_file = timed_write
server.Handler.log_request_line = timed_log

if __name__ == "__main__":
    sys.exit(server.main(sys.argv[1:]))
