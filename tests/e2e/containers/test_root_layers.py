"""A container's root is an overlay over its image's snapshot: what several containers of one
image hold on the host, and what a container wrote surviving a stop and start and a restart of
the stack, read back in the container and through keelbridge's own reads of its root."""

import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

from conftest import DOCKER, Server, busybox_stack, server_args

DATA = os.path.join("Library", "Application Support", "com.apple.container")


def held(path):
    """Bytes the host holds of the files below `path`."""
    total = 0
    for directory, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(directory, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def container_dir(home, name):
    return os.path.join(home, DATA, "containers", name)


def snapshot_of(directory):
    with open(os.path.join(directory, "runtime-configuration.json")) as f:
        return json.load(f)["containerRootFilesystem"]["source"]


def raw(server, *args):
    """The standard output of a docker command, as bytes."""
    return subprocess.run([DOCKER, "--context", "keelbridge", *args], env=server.env, capture_output=True,
                          timeout=120, check=True).stdout


def ok(server, *args, timeout=60):
    result = server.docker(*args, timeout=timeout)
    assert result.returncode == 0, f"docker {args}: {result.stdout} {result.stderr}"
    return result.stdout


def test_containers_of_one_image_hold_what_they_write_beside_its_snapshot():
    with busybox_stack() as (home, _, server):
        names = [f"layer{i}" for i in range(5)]
        for name in names:
            ok(server, "run", "-d", "--name", name, "busybox", "sleep", "300")
        directories = [container_dir(home, name) for name in names]
        snapshot = snapshot_of(directories[0])
        assert all(snapshot_of(d) == snapshot for d in directories)
        assert os.path.exists(snapshot)
        # Each root holds its own metadata and room, never a copy of the image.
        per_container = max(held(d) for d in directories)
        assert per_container < 320 * 2**20 // 5, per_container
        # One read-only device serves the snapshot to all of them.
        loops = [d for d in os.listdir("/sys/block") if d.startswith("loop")
                 and os.path.exists(f"/sys/block/{d}/loop/backing_file")
                 and open(f"/sys/block/{d}/loop/backing_file").read().strip() == snapshot]
        assert len(loops) == 1
        # Each sees its own writes only, and its df shows the host's room.
        ok(server, "exec", names[0], "sh", "-c", "echo mine > /etc/written && rm /bin/ls")
        assert ok(server, "exec", names[0], "cat", "/etc/written") == "mine\n"
        assert server.docker("exec", names[1], "cat", "/etc/written").returncode != 0
        assert server.docker("exec", names[0], "ls", "/").returncode != 0
        assert ok(server, "exec", names[1], "ls", "/etc")
        free = os.statvfs(directories[0])
        available = int(ok(server, "exec", names[0], "df", "-k", "/").split("\n")[1].split()[3]) * 1024
        assert abs(available - free.f_bavail * free.f_frsize) < 512 * 2**20, (available, free.f_bavail * free.f_frsize)
        ok(server, "rm", "-f", *names)


def test_writes_survive_a_stop_and_start_and_a_restart_of_the_stack():
    with busybox_stack() as (home, host, server):
        payload = os.urandom(3 * 2**20)
        digest = hashlib.sha256(payload).hexdigest()
        source = os.path.join(home, "payload")
        with open(source, "wb") as f:
            f.write(payload)
        ok(server, "run", "-d", "--name", "kept", "busybox", "sleep", "300")
        ok(server, "cp", source, "kept:/payload")
        # A whiteout, an opaque directory and a copied-up file of the image.
        ok(server, "exec", "kept", "sh", "-c",
           "rm /bin/ls && rm -rf /var && mkdir /var && echo new > /var/only && echo more >> /bin/sh.txt && "
           "chmod 700 /root && mkdir -p /usr/new && echo deep > /usr/new/file")
        ok(server, "stop", "-t", "1", "kept")

        def check(running):
            if running:
                assert ok(server, "exec", "kept", "sha256sum", "/payload").split()[0] == digest
                assert ok(server, "exec", "kept", "sh", "-c", "echo /var/*") == "/var/only\n"
                assert server.docker("exec", "kept", "/bin/ls").returncode != 0
            # keelbridge's own reads of the root (a stopped container's too) see the same tree.
            exported = raw(server, "export", "kept")
            with tarfile.open(fileobj=io.BytesIO(exported)) as tar:
                names = set(tar.getnames())
                assert hashlib.sha256(tar.extractfile("payload").read()).hexdigest() == digest
                assert tar.extractfile("usr/new/file").read() == b"deep\n"
                assert oct(tar.getmember("root").mode & 0o777) == "0o700"
            assert "bin/ls" not in names and "bin/sh" in names and "bin/sh.txt" in names
            assert {n for n in names if n.startswith("var/")} == {"var/only"}
            assert "upper" not in names and "work" not in names
            copied = raw(server, "cp", "kept:/var/only", "-")
            with tarfile.open(fileobj=io.BytesIO(copied)) as tar:
                assert tar.extractfile("only").read() == b"new\n"

        check(False)
        ok(server, "start", "kept")
        check(True)
        ok(server, "stop", "-t", "1", "kept")
        server.stop()
        host.stop()
        host.start()
        restarted = Server(home, server_args(host))
        try:
            server = restarted
            ok(server, "start", "kept")
            check(True)
            ok(server, "rm", "-f", "kept")
        finally:
            restarted.stop()


def test_a_copy_into_a_stopped_container_keeps_its_layers_readable():
    with busybox_stack() as (home, _, server):
        ok(server, "run", "--name", "copied", "busybox", "sh", "-c", "rm /bin/ls; echo one > /one")
        note = os.path.join(home, "note")
        with open(note, "w") as f:
            f.write("two\n")
        ok(server, "cp", note, "copied:/etc/note")
        ok(server, "start", "-a", "copied")
        out = ok(server, "run", "--rm", "busybox", "true")
        assert out == ""
        exported = raw(server, "export", "copied")
        with tarfile.open(fileobj=io.BytesIO(exported)) as tar:
            assert tar.extractfile("etc/note").read() == b"two\n"
            assert tar.extractfile("one").read() == b"one\n"
            assert "bin/ls" not in tar.getnames()
        ok(server, "rm", "-f", "copied")
