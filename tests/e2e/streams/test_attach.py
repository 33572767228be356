"""Attach end to end: the Docker CLI and docker-py against keelbridge on the host-service
stand-in, with the busybox fixture image."""

import base64
import os
import pty
import signal
import socket
import struct
import subprocess
import threading
import time

from streams_support import DOCKER, read_until, set_size

IMAGE = "docker.io/library/busybox:latest"


def run(stack, *args, input=None, timeout=60):
    """The Docker CLI with bytes in and out."""
    return subprocess.run([DOCKER, *args], env=stack.env, input=input, capture_output=True, timeout=timeout)


def test_run_keeps_stdout_and_stderr_apart_and_returns_the_exit_code(stack):
    result = run(stack, "run", "--rm", IMAGE, "sh", "-c", "echo out; echo err >&2; exit 3")
    assert result.returncode == 3, result
    assert result.stdout == b"out\n"
    assert result.stderr == b"err\n"


def test_piped_input_reaches_the_process(stack):
    result = run(stack, "run", "--rm", "-i", IMAGE, "cat", input=b"hi\n")
    assert result.returncode == 0, result
    assert result.stdout == b"hi\n"


def test_start_attached_and_attach_to_a_running_container(stack):
    created = run(stack, "create", IMAGE, "sh", "-c", "echo first; sleep 2; echo second")
    assert created.returncode == 0, created
    cid = created.stdout.decode().strip()
    result = run(stack, "start", "-a", cid)
    assert result.returncode == 0, result
    assert result.stdout == b"first\nsecond\n"

    started = run(stack, "run", "-d", IMAGE, "sh", "-c", "sleep 1; echo late; sleep 1; echo later")
    assert started.returncode == 0, started
    rid = started.stdout.decode().strip()
    attached = run(stack, "attach", rid, timeout=30)
    assert attached.returncode == 0, attached
    assert b"later\n" in attached.stdout
    run(stack, "rm", "-f", cid, rid)


def test_interactive_shell_with_a_terminal_and_resize(stack):
    master, slave = pty.openpty()
    set_size(slave, 30, 100)
    command = " ".join([DOCKER, "run", "-it", "--rm", IMAGE, "sh"])
    proc = subprocess.Popen(["script", "-qfec", command, "/dev/null"], env=stack.env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        os.write(master, b"echo hel''lo\n")
        assert b"hello" in read_until(master, b"hello")
        os.write(master, b"stty size\n")
        assert b"30 100" in read_until(master, b"30 100")
        set_size(master, 40, 120)
        os.killpg(proc.pid, signal.SIGWINCH)
        deadline = time.monotonic() + 10
        seen = b""
        while b"40 120" not in seen and time.monotonic() < deadline:
            os.write(master, b"stty size\n")
            seen += read_until(master, b"40 120", timeout=1)
        assert b"40 120" in seen
        os.write(master, b"exit 5\n")
        assert proc.wait(timeout=30) == 5
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def ws_attach(socket_path, cid, query, send=b"", timeout=20):
    """A small WebSocket client: upgrades /containers/{id}/attach/ws, sends `send` as one binary
    message, and gives the payloads of the server's binary messages and its close code."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(socket_path)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /v1.43/containers/{cid}/attach/ws?{query} HTTP/1.1\r\nHost: docker\r\n"
                  f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        buffer += sock.recv(4096)
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101"), head

    def frame(opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        else:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        return header + mask + masked

    if send:
        sock.sendall(frame(2, send))
    output, close_code = b"", None
    while close_code is None:
        while len(buffer) < 2:
            chunk = sock.recv(4096)
            if not chunk:
                return output, close_code
            buffer += chunk
        opcode, length = buffer[0] & 0x0F, buffer[1] & 0x7F
        at = 2
        if length == 126:
            length, at = struct.unpack("!H", buffer[2:4])[0], 4
        elif length == 127:
            length, at = struct.unpack("!Q", buffer[2:10])[0], 10
        while len(buffer) < at + length:
            buffer += sock.recv(65536)
        payload, buffer = buffer[at:at + length], buffer[at + length:]
        if opcode == 2:
            output += payload
        elif opcode == 8:
            close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            sock.sendall(frame(8, payload[:2]))
    sock.close()
    return output, close_code


def test_websocket_attach_before_the_start_and_to_a_running_container(stack):
    socket_path = stack.server.socket_path
    created = run(stack, "create", "-i", IMAGE, "sh", "-c", "read line; echo got $line; echo oops >&2")
    assert created.returncode == 0, created
    cid = created.stdout.decode().strip()
    result = {}
    client = threading.Thread(target=lambda: result.update(
        ws=ws_attach(socket_path, cid, "stream=1&stdin=1&stdout=1&stderr=1", send=b"ping\n")))
    client.start()
    time.sleep(0.5)
    assert run(stack, "start", cid).returncode == 0
    client.join(30)
    output, code = result["ws"]
    assert code == 1001
    assert b"got ping\n" in output and b"oops\n" in output

    started = run(stack, "run", "-d", IMAGE, "sh", "-c", "echo ready; sleep 1")
    rid = started.stdout.decode().strip()
    output, code = ws_attach(socket_path, rid, "logs=1&stream=1")
    assert code == 1001
    assert output == b"ready\n"
    run(stack, "rm", "-f", cid, rid)


def test_docker_py_attach(stack):
    import docker
    client = docker.DockerClient(base_url="unix://" + stack.server.socket_path, version="1.43")
    container = client.containers.create(IMAGE, ["sh", "-c", "sleep 1; echo from-py; echo err-py >&2"])
    try:
        stream = container.attach(stdout=True, stderr=True, stream=True, logs=True)
        container.start()
        data = b"".join(stream)
        assert b"from-py\n" in data and b"err-py\n" in data
        assert container.wait(timeout=30)["StatusCode"] == 0
    finally:
        container.remove(force=True)
