"""A hostile or unlucky neighbourhood: a second server on the same socket, clients that stall,
a server out of descriptors, error answers the CLI must unpack, and the stand-in's private data."""

import os
import resource
import socket
import stat
import subprocess
import time

import pytest

from conftest import DOCKER, Server, base_env, program

NO_HOST = ["--no-auto-start", "--no-check-compatibility"]


def test_second_server_on_the_socket_is_refused(kb_home):
    first = Server(kb_home, NO_HOST)
    try:
        r = subprocess.run([program("keelbridge"), *NO_HOST], env=base_env(kb_home), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode not in (0, 1, 64)
        assert "another server is already listening on " + first.socket_path in r.stderr
        # The first one is still reachable on its socket.
        status, _, body = first.request("GET", "/version")
        assert status == 200 and b"ApiVersion" in body
    finally:
        assert first.stop() == 0


def test_home_too_long_for_a_socket_ends_start_up_with_a_message(kb_home):
    home = os.path.join(kb_home, "h" * 100)
    os.makedirs(home)
    r = subprocess.run([program("keelbridge"), *NO_HOST], env=base_env(home), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode not in (0, 1, 64)
    assert "a Unix socket address holds at most 107" in r.stderr
    assert home in r.stderr


def _lowered_descriptor_limit(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return lower


def test_stalled_clients_and_descriptor_exhaustion(kb_home):
    """With 128 descriptors and 1.5 s to send a head, 300 stalled clients cannot lock others out."""
    server = Server(kb_home, NO_HOST, env={"KEELBRIDGE_HEAD_TIMEOUT_MS": "1500"},
                    preexec_fn=_lowered_descriptor_limit(128))
    stalled = []
    try:
        for _ in range(300):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(server.socket_path)
            s.sendall(b"GET /version HTTP/1.1\r\nHost:")
            stalled.append(s)
        # Queued behind the stalled ones, a real client still gets its answer.
        start = time.monotonic()
        status, headers, body = server.request("GET", "/version", timeout=30)
        assert status == 200 and b"ApiVersion" in body
        assert time.monotonic() - start < 25
        # Every stalled client was closed without an answer.
        for s in stalled:
            assert s.recv(100) == b""
        assert server.proc.poll() is None
        out = server.output()
        pauses = out.count("accept failed: Too many open files; pausing accepting")
        assert pauses >= 1, out[-2000:]
        elapsed = time.monotonic() - start
        assert pauses <= elapsed / 0.5 + 4, out[-2000:]
    finally:
        for s in stalled:
            s.close()
        server.stop()


def test_json_errors_carry_exactly_application_json(kb_home):
    server = Server(kb_home, NO_HOST)
    try:
        for method, path in [("GET", "/no/such/path"), ("GET", "/v1.51/no/such/path")]:
            status, headers, body = server.request(method, path)
            assert status == 404
            assert headers.get("Content-Type") == "application/json", headers
        # The parser's own answer to a malformed request.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(server.socket_path)
            s.sendall(b"GET / HTTP/1.1\r\nX-Big: " + b"v" * 70000 + b"\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 431 "), reply[:200]
        assert b"\r\nContent-Type: application/json\r\n" in reply
        # The CLI unpacks the message instead of showing raw JSON.
        r = subprocess.run([DOCKER, "-H", "unix://" + server.socket_path, "plugin", "inspect", "nosuch"],
                           env=server.env, capture_output=True, text=True, timeout=60)
        assert r.returncode != 0
        assert '{"message"' not in r.stderr, r.stderr
    finally:
        server.stop()


@pytest.mark.parametrize("level,logged", [
    (None, "GET /version\n"),
    ("debug", "GET /version?token=***&buildargs=***&all=1"),
])
def test_request_log_keeps_secrets_out(kb_home, level, logged):
    server = Server(kb_home, NO_HOST, env={"LOG_LEVEL": level} if level else None)
    try:
        server.request("GET", "/version?token=s3cret-value&buildargs=%7B%22K%22%3A%22v%22%7D&all=1")
    finally:
        server.stop()
    out = server.output()
    assert logged in out, out[-2000:]
    assert "s3cret-value" not in out and "%22v%22" not in out


def test_the_stand_ins_data_directory_is_private(host_service, kb_home):
    if host_service is None:
        pytest.skip("the host-service stand-in is not built")
    data = os.path.join(kb_home, "Library", "Application Support", "com.apple.container")
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    for name in os.listdir(data):
        st = os.lstat(os.path.join(data, name))
        if stat.S_ISREG(st.st_mode):
            assert stat.S_IMODE(st.st_mode) & 0o077 == 0, name
    # An existing directory opened up is made private again at the next start.
    host_service.stop()
    os.chmod(data, 0o755)
    host_service.start()
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
