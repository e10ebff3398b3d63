"""What the Python benches of the real shell share: a request straight to the
stand-in backend (not through the page, so it costs the measured processes
nothing) and the shell's web process and its memory."""
import json
import os
import socket

from harness import wait_for


def backend_call(info, method, path, body=None):
    """`info` is the shell's `get_backend_info`; answers the JSON body (status 200 only)."""
    data = b"" if body is None else json.dumps(body).encode()
    request = ("{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: {length}\r\n"
               "Connection: close\r\n\r\n").format(method=method, path=path, length=len(data),
                                                   **info).encode() + data
    with socket.create_connection((info["host"], info["port"]), timeout=60) as sock:
        sock.sendall(request)
        chunks = []
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    head, _, payload = answer.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].split()
    if len(status) < 2 or status[1] != b"200":
        raise RuntimeError(f"{method} {path}: {head[:80]!r}")
    return json.loads(payload)


def children(pid):
    """(pid, name) of each child process of `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(entry), name))
    return out


def shell_processes(session):
    """The shell (started by WebKitWebDriver) and its web process."""
    shell = wait_for(lambda: next((p for p, _ in children(session.driver.pid)), None), 20)
    web = wait_for(lambda: next((p for p, n in children(shell) if n.startswith("WebKitWebProc")),
                                None), 20)
    return shell, web


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")
