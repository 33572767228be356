"""Exec, logs, top and stats through the Docker CLI and docker-py against keelbridge."""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from streams_support import DOCKER, wait_until


def test_exec_streams_output_apart_and_returns_the_exit_code(stack):
    result = stack.docker("exec", "box", "sh", "-c", "echo out; echo err >&2; exit 3")
    assert (result.returncode, result.stdout, result.stderr) == (3, "out\n", "err\n")
    assert stack.docker("exec", "box", "true").returncode == 0


def test_exec_options_env_workdir_user(stack):
    result = stack.docker("exec", "-e", "FOO=bar", "-w", "/tmp", "-u", "nobody", "box",
                          "sh", "-c", "echo $FOO; pwd; id -u")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["bar", "/tmp", "65534"]


def test_exec_missing_executable_is_127(stack):
    result = stack.docker("exec", "box", "no-such-program")
    assert result.returncode == 127
    assert "no-such-program" in result.stdout  # the reason, where the process's output would be


@pytest.mark.parametrize("make", ["touch", "mkfifo"])
def test_exec_terminal_refused_with_its_reason_when_ptmx_is_no_multiplexer(stack, make):
    # The container's /dev/pts is a tmpfs on which it makes /dev/pts/ptmx itself.
    name = f"fake-ptmx-{make}"
    reason = "/dev/pts/ptmx is not a devpts terminal multiplexer"
    made = stack.docker("run", "-d", "--name", name, "--tmpfs", "/dev/pts", "busybox:latest",
                        "sh", "-c", f"{make} /dev/pts/ptmx; sleep 600")
    assert made.returncode == 0, made.stderr
    try:
        assert wait_until(lambda: stack.docker("exec", name, "test", "-e", "/dev/pts/ptmx").returncode == 0,
                          timeout=10)
        command = f"{DOCKER} exec -it {name} echo never"
        proc = subprocess.Popen(["script", "-qec", command, "/dev/null"], env=stack.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(b"", timeout=30)
        assert proc.returncode != 0 and reason in out.decode(), (proc.returncode, out, err)
        assert b"never" not in out

        import docker
        client = docker.DockerClient(base_url="unix://" + stack.server.socket_path, version="1.41", timeout=60)
        code, output = client.containers.get(name).exec_run(["echo", "never"], tty=True)
        assert code != 0 and reason in output.decode(), (code, output)

        # The host service is not held up: the next exec runs.
        result = stack.docker("exec", name, "echo", "fine", timeout=20)
        assert (result.returncode, result.stdout) == (0, "fine\n")
        log = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "hostd.log")
        with open(log, errors="replace") as f:
            assert [line for line in f if name in line and reason in line]
    finally:
        stack.docker("rm", "-f", name)


def test_exec_stdin_reaches_the_process_and_ends(stack):
    result = stack.docker("exec", "-i", "box", "sh", "-c", "cat; echo done", input="piped line\n")
    assert (result.returncode, result.stdout) == (0, "piped line\ndone\n")


def test_exec_detached_records_the_exit_when_it_comes(stack):
    api = stack.api()
    exec_id = api.exec_create("box", ["sh", "-c", "sleep 1; exit 4"])["Id"]
    assert not api.exec_start(exec_id, detach=True)
    assert api.exec_inspect(exec_id)["Running"] is True
    assert wait_until(lambda: not api.exec_inspect(exec_id)["Running"], timeout=10)
    assert api.exec_inspect(exec_id)["ExitCode"] == 4
    assert stack.docker("exec", "-d", "box", "sleep", "1").returncode == 0


def test_exec_interactive_terminal_through_script(stack):
    command = f"{DOCKER} exec -it box sh -c 'stty size; read line; echo got:$line; exit 7'"
    proc = subprocess.Popen(["script", "-qec", command, "/dev/null"], env=stack.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    out, err = proc.communicate(b"hello\n", timeout=30)
    assert proc.returncode == 7, (out, err)
    assert b"got:hello" in out


def test_exec_through_docker_py(stack):
    import docker
    client = docker.DockerClient(base_url="unix://" + stack.server.socket_path, version="1.41", timeout=60)
    box = client.containers.get("box")
    code, (out, err) = box.exec_run(["sh", "-c", "echo a; echo b >&2; exit 2"], demux=True)
    assert (code, out, err) == (2, b"a\n", b"b\n")
    code, out = box.exec_run(["sh", "-c", "echo $X"], environment={"X": "y"}, tty=True)
    assert (code, out) == (0, b"y\r\n")


TERMINAL_EXEC = ["sh", "-c", "echo hello out; echo hello err >&2; [ -t 2 ] && echo on-terminal"]
TERMINAL_OUTPUT = b"hello out\r\nhello err\r\non-terminal\r\n"


@pytest.mark.parametrize("start_tty", [False, True], ids=["start-default", "start-tty"])
def test_exec_created_with_a_terminal_keeps_it_and_stderr(stack, start_tty):
    # docker-py's exec_start() sends Tty false unless told; exec_run(tty=True) sends true.
    api = stack.api()
    exec_id = api.exec_create("box", TERMINAL_EXEC, tty=True)["Id"]
    assert api.exec_start(exec_id, tty=start_tty) == TERMINAL_OUTPUT
    assert api.exec_inspect(exec_id)["ExitCode"] == 0


def test_exec_terminal_through_docker_py_run_and_the_cli(stack):
    import docker
    client = docker.DockerClient(base_url="unix://" + stack.server.socket_path, version="1.41", timeout=60)
    assert client.containers.get("box").exec_run(TERMINAL_EXEC, tty=True) == (0, TERMINAL_OUTPUT)
    result = subprocess.run([DOCKER, "exec", "-t", "box", *TERMINAL_EXEC], env=stack.env, capture_output=True,
                            timeout=60)
    assert (result.returncode, result.stdout) == (0, TERMINAL_OUTPUT)


def test_exec_upgraded_socket_half_close_and_tty_resize(stack):
    api = stack.api()
    exec_id = api.exec_create("box", ["cat"], stdin=True)["Id"]
    sock = api.exec_start(exec_id, socket=True)._sock
    sock.sendall(b"hello\n")
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(10)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    assert data == b"\x01\x00\x00\x00\x00\x00\x00\x06hello\n"
    info = api.exec_inspect(exec_id)
    assert (info["Running"], info["ExitCode"]) == (False, 0), "the code is recorded before the stream ends"

    exec_id = api.exec_create("box", ["sh"], stdin=True, tty=True)["Id"]
    sock = api.exec_start(exec_id, socket=True, tty=True)._sock
    api.exec_resize(exec_id, height=33, width=77)
    sock.sendall(b"stty size; exit 5\n")
    sock.settimeout(10)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    assert b"33 77" in data
    assert api.exec_inspect(exec_id)["ExitCode"] == 5


def read_frames(sock):
    """(stream type, payload) of every frame until the server ends the stream."""
    sock.settimeout(20)
    data = b""
    while chunk := sock.recv(1 << 20):
        data += chunk
    frames = []
    while data:
        size = int.from_bytes(data[4:8], "big")
        frames.append((data[0], data[8:8 + size]))
        data = data[8 + size:]
    return frames


def test_exec_output_arrives_whole_in_bounded_frames(stack):
    api = stack.api()
    exec_id = api.exec_create("box", ["sh", "-c", "head -c 10000 /dev/zero; head -c 3000 /dev/zero >&2"])["Id"]
    frames = read_frames(api.exec_start(exec_id, socket=True)._sock)
    out = [p for t, p in frames if t == 1]
    err = [p for t, p in frames if t == 2]
    assert sum(map(len, out)) == 10000 and max(map(len, out)) <= 4096
    assert sum(map(len, err)) == 3000 and max(map(len, err)) <= 1024

    result = subprocess.run([DOCKER, "exec", "box", "head", "-c", "50000000", "/dev/zero"], env=stack.env,
                            capture_output=True, timeout=120)
    assert result.returncode == 0 and len(result.stdout) == 50000000


def test_exec_streamed_without_upgrade(stack):
    api = stack.api()
    cases = [(False, "application/vnd.docker.multiplexed-stream", b"\x01\x00\x00\x00\x00\x00\x00\x03hi\n"),
             (True, "application/vnd.docker.raw-stream", b"hi\r\n")]
    for tty, content_type, body in cases:
        exec_id = api.exec_create("box", ["sh", "-c", "echo hi; exit 2"], stdin=True, tty=tty)["Id"]
        status, headers, data = stack.server.request("POST", f"/v1.41/exec/{exec_id}/start",
                                                     body=json.dumps({"Tty": tty}).encode(),
                                                     headers={"Content-Type": "application/json"})
        assert (status, headers.get("Content-Type"), data) == (200, content_type, body)
        assert api.exec_inspect(exec_id)["ExitCode"] == 2
    exec_id = api.exec_create("box", ["cat"], stdin=True)["Id"]
    status, _, data = stack.server.request("POST", f"/exec/{exec_id}/start", body=b"{}",
                                           headers={"Content-Type": "application/json"})
    assert (status, data) == (200, b""), "the start body never reaches the process's input"


def test_exec_events_carry_the_docker_id(stack):
    reader = collect_events(stack, 4)
    api = stack.api()
    exec_id = api.exec_create("box", ["sh", "-c", "exit 6"])["Id"]
    api.exec_start(exec_id)
    reader.join(timeout=20)
    events = [e for e in map(json.loads, reader.lines) if e["Action"].startswith("exec_")]
    actions = [e["Action"] for e in events]
    assert "exec_create: sh -c exit 6" in actions and "exec_start: sh -c exit 6" in actions
    die = [e for e in events if e["Action"] == "exec_die"]
    assert die and die[0]["Actor"]["Attributes"]["exitCode"] == "6"
    assert all(re.fullmatch("[0-9a-f]{64}", e["id"]) for e in events)
    assert {e["Actor"]["Attributes"]["execID"] for e in events} == {exec_id}


def collect_events(stack, seconds):
    """Starts reading /events for `seconds`; the returned thread's `lines` fill as it runs."""
    until = int(time.time()) + seconds
    reader = threading.Thread(target=lambda: reader.lines.extend(
        l for l in stack.server.request("GET", f"/events?until={until}", timeout=seconds + 15)[2].decode().splitlines()
        if l))
    reader.lines = []
    reader.start()
    time.sleep(0.5)
    return reader


def test_exec_client_leaving_is_a_detach_and_the_exit_still_counts(stack):
    reader = collect_events(stack, 5)
    api = stack.api()
    exec_id = api.exec_create("box", ["sh", "-c", "sleep 2; exit 9"], stdin=True)["Id"]
    sock = api.exec_start(exec_id, socket=True)._sock
    time.sleep(0.3)
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()
    assert wait_until(lambda: api.exec_inspect(exec_id).get("ExitCode") == 9, timeout=10)
    reader.join(timeout=20)
    actions = [json.loads(l)["Action"] for l in reader.lines]
    assert actions.index("exec_detach") < actions.index("exec_die")
    assert stack.docker("exec", "stopped-box", "true").returncode != 0


def test_logs_tail_timestamps_and_follow(stack):
    stack.run_container("logger", "sh", "-c", "for i in 1 2 3 4 5; do echo line$i; done", detach=False)
    assert stack.docker("logs", "logger").stdout == "line1\nline2\nline3\nline4\nline5\n"
    assert stack.docker("logs", "--tail", "2", "logger").stdout == "line4\nline5\n"
    stamped = stack.docker("logs", "-t", "--tail", "1", "logger").stdout
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z line5\n", stamped), stamped
    assert stack.docker("logs", "--tail", "0", "logger").stdout == ""
    assert stack.docker("logs", "nope").returncode != 0

    stack.run_container("ticker", "sh", "-c", "for i in 1 2 3 4; do echo tick$i; sleep 0.3; done")
    started = time.monotonic()
    followed = stack.docker("logs", "-f", "ticker", timeout=30)
    assert followed.stdout == "tick1\ntick2\ntick3\ntick4\n"
    assert time.monotonic() - started < 10


def test_top_with_ps_options(stack):
    result = stack.docker("top", "box")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0].split()[:2] == ["PID", "USER"]
    assert "sleep 3600" in result.stdout
    result = stack.docker("top", "box", "-o", "pid,comm")
    assert result.stdout.split() [:2] == ["PID", "COMMAND"]
    result = stack.docker("top", "box", "-o", "comm")
    assert "Couldn't find PID field in ps output" in result.stderr
    stack.run_container("finished", "true", detach=False)
    assert "is not running" in stack.docker("top", "finished").stderr


def test_stats_streamed_and_single(stack):
    result = stack.docker("stats", "--no-stream", "--format", "{{.Name}} {{.PIDs}}", "box")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "box"

    api = stack.api()
    records = api.stats("box", decode=True)
    first, second = next(records), next(records)
    records.close()
    assert re.fullmatch("[0-9a-f]{64}", first["id"]) and first["name"] == "/box"
    assert second["preread"] == first["read"]
    single = api.stats("box", stream=False)
    assert single["cpu_stats"]["online_cpus"] >= 1
    stack.run_container("stopped-stats", "true", detach=False)
    assert api.stats("stopped-stats", stream=False)["memory_stats"] == {"usage": 0, "limit": 0}

    proc = subprocess.Popen([DOCKER, "stats", "--format", "{{.Name}}", "box"], env=stack.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(2.5)
    proc.kill()
    proc.wait(timeout=10)
    assert stack.docker("stats", "--no-stream", "box").returncode == 0
