"""Terminals and held-open standard input end to end: the Docker CLI on a pseudo-terminal
(through script) and docker-py."""

import os
import pty
import re
import shlex
import signal
import socket
import subprocess
import time

import pytest

from streams_support import DOCKER, read_until, set_size, wait_until

IMAGE = "docker.io/library/busybox:latest"


def in_terminal(stack, args, rows=30, cols=100):
    """The CLI with `args` under script on a fresh pseudo-terminal: (its master, the process)."""
    master, slave = pty.openpty()
    set_size(slave, rows, cols)
    command = " ".join(shlex.quote(a) for a in [DOCKER, *args])
    proc = subprocess.Popen(["script", "-qfec", command, "/dev/null"], env=stack.env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    return master, proc


def finish(master, proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    os.close(master)


def inspect(stack, name):
    return stack.api().inspect_container(name)


@pytest.mark.parametrize("args, expected", [
    pytest.param(["run", "--rm", "-it", IMAGE, "tty"], rb"/dev/pts/0", id="run"),
    pytest.param(["exec", "-it", "box", "tty"], rb"/dev/pts/\d+", id="exec"),
    pytest.param(["run", "--rm", "-it", IMAGE, "sh", "-c", "ls -l /proc/self/fd/0"], rb"-> /dev/pts/0", id="fd"),
    # Under an init the command's process group holds the terminal's foreground.
    pytest.param(["run", "--rm", "-it", "--init", IMAGE, "sh", "-c",
                  "read -r _ _ _ _ group _ _ foreground _ </proc/$$/stat; [ $group = $foreground ] && echo foreground"],
                 rb"foreground", id="init"),
])
def test_the_terminal_has_its_name_inside_the_container(stack, args, expected):
    master, proc = in_terminal(stack, args)
    try:
        output = read_until(master, b"", timeout=30)
        assert proc.wait(timeout=30) == 0, output
        assert re.search(expected + rb"\r?\n", output), output
        assert b"not a tty" not in output
    finally:
        finish(master, proc)


def test_terminal_size_follows_a_resize(stack):
    master, proc = in_terminal(stack, ["run", "--rm", "-it", IMAGE, "sh", "-c", "tty; read x; stty size"])
    try:
        assert b"/dev/pts/0" in read_until(master, b"/dev/pts/0")
        # The CLI sets the first size just after the start; let it land before the resize.
        time.sleep(1)
        set_size(master, 40, 120)
        os.killpg(proc.pid, signal.SIGWINCH)
        # The resize travels CLI -> server -> host service; give it a moment before asking.
        time.sleep(1)
        os.write(master, b"go\n")
        assert b"40 120" in read_until(master, b"40 120")
        assert proc.wait(timeout=30) == 0
    finally:
        finish(master, proc)


def run_detached(stack, name):
    stack.docker_ok("run", "-d", "-i", "--name", name, IMAGE, "cat")


def create_then_start(stack, name):
    stack.docker_ok("create", "-i", "--name", name, IMAGE, "cat")
    stack.docker_ok("start", name)


@pytest.mark.parametrize("make, once", [
    pytest.param(run_detached, False, id="run -d -i"),
    pytest.param(create_then_start, True, id="create -i, start"),
])
def test_standard_input_is_held_open_until_an_attachment_feeds_it(stack, make, once):
    name = "held-" + make.__name__.replace("_", "-")
    make(stack, name)
    try:
        time.sleep(1.5)
        info = inspect(stack, name)
        assert info["State"]["Running"]
        assert (info["Config"]["OpenStdin"], info["Config"]["StdinOnce"]) == (True, once)

        # echo hi | docker attach: the input reaches cat; its end closes cat's input only with
        # StdinOnce, else the container runs on until it is stopped.
        attach = subprocess.Popen([DOCKER, "attach", name], env=stack.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            attach.stdin.write(b"hi\n")
            attach.stdin.close()
            assert read_until(attach.stdout.fileno(), b"hi\n") == b"hi\n"
            if once:
                assert attach.wait(timeout=30) == 0
            else:
                time.sleep(1)
                assert inspect(stack, name)["State"]["Running"]
                stack.docker_ok("stop", "-t", "1", name)
                attach.wait(timeout=30)
        finally:
            if attach.poll() is None:
                attach.kill()
                attach.wait()
        assert wait_until(lambda: not inspect(stack, name)["State"]["Running"], timeout=10)
    finally:
        stack.docker("rm", "-f", name)


def test_without_open_stdin_the_input_ends_at_once(stack):
    cid = stack.docker_ok("run", "-d", IMAGE, "cat").strip()
    try:
        assert wait_until(lambda: not inspect(stack, cid)["State"]["Running"], timeout=10)
        info = inspect(stack, cid)
        assert (info["State"]["ExitCode"], info["Config"]["OpenStdin"]) == (0, False)
    finally:
        stack.docker("rm", "-f", cid)


def test_stdin_once_closes_the_input_when_the_attachment_ends(stack):
    api = stack.api()
    # Not detached, docker-py asks for StdinOnce.
    cid = api.create_container(IMAGE, ["sh", "-c", "read line; echo got $line; cat; echo eof"], stdin_open=True)["Id"]
    try:
        assert api.inspect_container(cid)["Config"]["StdinOnce"] is True
        api.start(cid)
        time.sleep(1)
        assert api.inspect_container(cid)["State"]["Running"]
        sock = api.attach_socket(cid, params={"stdin": 1, "stream": 1})._sock
        sock.sendall(b"hi\n")
        sock.shutdown(socket.SHUT_WR)
        assert api.wait(cid, timeout=30)["StatusCode"] == 0
        assert api.logs(cid) == b"got hi\neof\n"
        sock.close()
    finally:
        api.remove_container(cid, force=True)


def test_attach_to_a_detached_terminal_takes_input(stack):
    stack.docker_ok("run", "-dit", "--name", "held-tty", IMAGE, "sh")
    master, proc = in_terminal(stack, ["attach", "held-tty"])
    try:
        time.sleep(1)
        os.write(master, b"echo hel''lo $(tty)\n")
        assert b"hello /dev/pts/0" in read_until(master, b"hello /dev/pts/0")
        os.write(master, b"exit 3\n")
        assert proc.wait(timeout=30) == 3
    finally:
        finish(master, proc)
        stack.docker("rm", "-f", "held-tty")


def test_docker_py_exec_into_a_container_held_open_by_stdin(stack):
    client = stack.sdk()
    cid = client.api.create_container(IMAGE, "cat", stdin_open=True, detach=True)["Id"]
    try:
        client.api.start(cid)
        container = client.containers.get(cid)
        result = container.exec_run(["echo", "hello"])
        assert (result.exit_code, result.output) == (0, b"hello\n")
        container.reload()
        assert container.status == "running"
    finally:
        client.api.remove_container(cid, force=True)
