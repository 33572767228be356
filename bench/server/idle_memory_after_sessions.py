#!/usr/bin/python3
"""keelbridge's resident set on the host-service stand-in: idle, at its peak and after 10 s of
idle, for two loads. First SESSIONS hijacked `exec start` sessions on a running busybox
container whose clients vanish (the sockets are closed without a word); then /system/df over
CONTAINERS containers, asked CALLS times (SESSIONS 0 leaves the first out). The figure that
matters is after / idle (at most 1.5).
Run as root.

Usage: bench/server/idle_memory_after_sessions.py BUILD_DIR [SESSIONS [CONTAINERS [CALLS]]]
EXEC_CMD (default "cat") is the command each session runs; "sleep 600" keeps the processes
running after their clients left."""

import json
import os
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers"))
from run_vs_dockerd import DOCKER, Stacks  # noqa: E402

IDLE = 10.0


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.connect(path)
    return sock


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), rest


def request(path, method, target, body=None):
    """One request on its own connection; gives (status, body)."""
    payload = json.dumps(body).encode() if body is not None else b""
    sock = connect(path)
    try:
        sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n\r\n".encode() + payload)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    finally:
        sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest


def open_session(path, command):
    """An exec start upgraded to a raw stream; gives the open socket."""
    status, raw = request(path, "POST", "/v1.51/containers/target/exec",
                          {"AttachStdin": True, "AttachStdout": True, "AttachStderr": True, "Cmd": command})
    assert status == 201, (status, raw)
    exec_id = json.loads(raw)["Id"]
    body = b'{"Detach":false,"Tty":false}'
    sock = connect(path)
    sock.sendall(f"POST /v1.51/exec/{exec_id}/start HTTP/1.1\r\nHost: d\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
                 f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    head, _ = read_head(sock)
    assert head.startswith("HTTP/1.1 101"), head
    return sock


def after_idle(pid, seconds=IDLE):
    time.sleep(seconds)
    return resident_mib(pid)


def report(name, idle, peak, after):
    print(f"{name}: idle {idle:.1f} MiB, peak {peak:.1f} MiB, after {IDLE:.0f} s idle {after:.1f} MiB "
          f"({after / idle:.2f}x idle)")


def main():
    build = os.path.abspath(sys.argv[1])
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    containers = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    calls = int(sys.argv[4]) if len(sys.argv) > 4 else 6
    command = os.environ.get("EXEC_CMD", "cat").split()
    with Stacks(build) as stacks:
        env = stacks.keelbridge()
        path = env["DOCKER_HOST"][len("unix://"):]
        pid = stacks.server.pid
        subprocess.run([DOCKER, "run", "-d", "--name", "target", "busybox", "sleep", "3600"], env=env, check=True,
                       capture_output=True, timeout=120)
        if sessions:
            # One session first, so that idle counts what any stream leaves set up.
            open_session(path, ["true"]).close()
            idle = after_idle(pid)
            with ThreadPoolExecutor(8) as pool:
                socks = list(pool.map(lambda _: open_session(path, command), range(sessions)))
            peak = resident_mib(pid)
            for sock in socks:
                sock.close()
            peak = max(peak, resident_mib(pid))
            report(f"{sessions} hijacked exec sessions ({' '.join(command)}), clients gone", idle, peak,
                   after_idle(pid))

        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: subprocess.run([DOCKER, "create", "--name", f"pad{i}", "--label", f"index={i}",
                                                    "busybox", "true"], env=env, check=True, capture_output=True,
                                                   timeout=120), range(containers)))
        idle = after_idle(pid)
        peak = idle
        size = 0
        for _ in range(calls):
            status, raw = request(path, "GET", "/v1.51/system/df")
            assert status == 200, status
            size = len(raw)
            peak = max(peak, resident_mib(pid))
        report(f"/system/df over {containers} containers ({size // 1024} KiB), {calls} calls", idle, peak,
               after_idle(pid))


if __name__ == "__main__":
    main()
