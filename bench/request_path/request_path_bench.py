"""The page's request path against the backend itself.

Starts the real shell under Xvfb with the stand-in backend and, in alternating
batches, times GET /health three ways and two commands without the backend:
- from the page through `backend_request` (bridge, dispatcher, blocking pool,
  relay and the answer's way back), timed inside the page;
- directly from Python over loopback with the same request bytes the relay
  sends (a fresh connection per request, read until the backend closes), the
  reference;
- a cheap main-thread command (`crash_state`) from the page: the bridge alone;
- `get_backend_info` from the page, whose job finds the record at once: the
  bridge with the hand-offs to the blocking pool and back;
- the direct request again, with the check the relay makes before it writes:
  the kernel's socket diagnostics asked for the owner of the connection's other
  end (one netlink query for the exact address pair), compared with this user.
Prints the median per-request time of each and the ratio of the page's request
to the direct one, and of the checked direct request to the plain one (what the
owner check costs a request), each with the smallest and largest ratio of one
batch pair.

    python3 request_path_bench.py /path/to/velmar [batches] [requests-per-batch]
"""
import os
import socket
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ShellSession  # noqa: E402

PAGE_BATCH = """
const [name, args, count, done] = arguments;
(async () => {
  for (let i = 0; i < 5; i++) await window.__VELMAR__.invoke(name, args);  // warm up
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    const answer = await window.__VELMAR__.invoke(name, args);
    if (name === 'backend_request' && answer.status !== 200) throw new Error('status ' + answer.status);
  }
  done({ms: (performance.now() - start) / count});
})().catch(e => done({error: String(e)}));
"""


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
TCP_SYN_RECV = 3


def peer_owner(sock):
    """The uid of the socket at the other end of `sock`, as the relay asks it."""
    family = sock.family
    local_ip, local_port = sock.getsockname()[:2]
    peer_ip, peer_port = sock.getpeername()[:2]

    def ip(text):
        return socket.inet_pton(family, text).ljust(16, b"\0")

    sockid = (struct.pack(">HH", peer_port, local_port) + ip(peer_ip) + ip(local_ip)
              + struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF))
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
    message = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, 1, 1, 0) + request
    while True:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
            nl.sendto(message, (0, 0))
            reply = nl.recv(65536)
        if struct.unpack_from("=H", reply, 4)[0] != SOCK_DIAG_BY_FAMILY:
            raise RuntimeError("no socket at the other end")
        if reply[17] != TCP_SYN_RECV:
            return struct.unpack_from("=I", reply, 16 + 64)[0]


def direct_batch(info, count, check_owner=False):
    request = ("GET /health HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               .format(**info).encode())
    address = (info["host"], info["port"])

    def once():
        with socket.create_connection(address) as s:
            if check_owner and peer_owner(s) != os.getuid():
                raise RuntimeError("the backend's port is held by another user")
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(16384)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(b"HTTP/1.0 200") and not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("direct request failed: %r" % answer[:40])

    for _ in range(5):
        once()
    start = time.perf_counter()
    for _ in range(count):
        once()
    return (time.perf_counter() - start) * 1000 / count


def page_batch(shell, name, args, count):
    result = shell.execute_async(PAGE_BATCH, name, args, count)
    if "error" in result:
        raise RuntimeError("%s from the page failed: %s" % (name, result["error"]))
    return result["ms"]


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    binary = argv[1]
    batches = int(argv[2]) if len(argv) > 2 else 15
    count = int(argv[3]) if len(argv) > 3 else 100
    devbackend = os.path.join(ROOT, "devbackend")
    shell = ShellSession(binary, {"VELMAR_PROJECT_ROOT": devbackend})
    try:
        info = None
        deadline = time.monotonic() + 60
        while info is None and time.monotonic() < deadline:
            status = shell.invoke("get_backend_info")
            if status[0] == "ok":
                info = status[1]
        if info is None:
            raise RuntimeError("the backend never reported")
        health = {"method": "GET", "path": "/health"}
        page, direct, bridge, pooled, checked = [], [], [], [], []
        sides = [
            lambda: page.append(page_batch(shell, "backend_request", health, count)),
            lambda: direct.append(direct_batch(info, count)),
            lambda: checked.append(direct_batch(info, count, check_owner=True)),
            lambda: bridge.append(page_batch(shell, "crash_state", {}, count)),
            lambda: pooled.append(page_batch(shell, "get_backend_info", {}, count)),
        ]
        for batch in range(batches):
            # The sides take turns going first, so that drift in the machine's
            # load (or what one leaves warm) favours none of them.
            for k in range(len(sides)):
                sides[(batch + k) % len(sides)]()
        page_ms = statistics.median(page)
        direct_ms = statistics.median(direct)
        bridge_ms = statistics.median(bridge)
        print("batches: %d x %d requests" % (batches, count))
        print("median GET /health through the bridge: %.3f ms" % page_ms)
        print("median GET /health directly from Python: %.3f ms" % direct_ms)
        print("median crash_state round trip (bridge alone): %.3f ms" % bridge_ms)
        print("median get_backend_info round trip (bridge and blocking pool): %.3f ms"
              % statistics.median(pooled))
        # The batches ran in pairs, so each pair's ratio shows the spread.
        pairs = [p / d for p, d in zip(page, direct)]
        print("ratio bridge/direct: %.2f (median of medians; per batch min %.2f, max %.2f)"
              % (page_ms / direct_ms, min(pairs), max(pairs)))
        checked_ms = statistics.median(checked)
        print("median GET /health directly, with the owner check: %.3f ms (%+.1f us a request)"
              % (checked_ms, (checked_ms - direct_ms) * 1000))
        pairs = [c / d for c, d in zip(checked, direct)]
        print("ratio checked/direct: %.3f (median of medians; per batch min %.3f, max %.3f)"
              % (checked_ms / direct_ms, min(pairs), max(pairs)))
    finally:
        shell.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
