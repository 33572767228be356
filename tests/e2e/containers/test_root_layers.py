"""A container's root is an overlay over its image's snapshot: what several containers of one
image hold on the host, and what a container wrote surviving a stop and start and a restart of
the stack, read back in the container and through keelbridge's own reads of its root."""

import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

import pytest

from conftest import DOCKER, Server, busybox_stack, fixture_image, server_args

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from make_busybox_image import root_with_random_file  # noqa: E402

DATA = os.path.join("Library", "Application Support", "com.apple.container")


def held(path):
    """Bytes the host holds of the file `path`, or of the files below it."""
    if os.path.isfile(path):
        return os.lstat(path).st_blocks * 512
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
        source = json.load(f)["containerRootFilesystem"]["source"]
    # Named relative to the data directory.
    return os.path.join(os.path.dirname(os.path.dirname(directory)), source)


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
        root = os.path.join(home, "fat.tar")
        root_with_random_file(fixture_image(), root, "fat.bin", 128 << 20)
        ok(server, "import", root, "fat:latest", timeout=300)
        names = [f"layer{i}" for i in range(5)]
        for name in names:
            ok(server, "run", "-d", "--name", name, "fat", "sleep", "300")
        directories = [container_dir(home, name) for name in names]
        snapshot = snapshot_of(directories[0])
        assert all(snapshot_of(d) == snapshot for d in directories)
        assert held(snapshot) >= 128 << 20
        # Each root holds its own metadata and room (about 170 MiB), never a copy of the image
        # (which would be that, its 128 MiB and their metadata).
        each = [held(d) for d in directories]
        assert max(each) < 224 << 20, each
        # One read-only device serves the snapshot to all of them.
        loops = [d for d in os.listdir("/sys/block") if d.startswith("loop")
                 and os.path.exists(f"/sys/block/{d}/loop/backing_file")
                 and open(f"/sys/block/{d}/loop/backing_file").read().strip() == snapshot]
        assert len(loops) == 1
        # Each sees its own writes only, a file of the image it changes is copied up, and its df
        # shows the host's room.
        ok(server, "exec", names[0], "sh", "-c", "echo mine > /etc/written && rm /bin/ls && echo x >> /fat.bin")
        assert ok(server, "exec", names[0], "cat", "/etc/written") == "mine\n"
        assert server.docker("exec", names[1], "cat", "/etc/written").returncode != 0
        assert server.docker("exec", names[0], "ls", "/").returncode != 0
        assert ok(server, "exec", names[1], "ls", "/etc")
        sizes = [int(ok(server, "exec", n, "stat", "-c", "%s", "/fat.bin")) for n in names[:2]]
        assert sizes == [(128 << 20) + 2, 128 << 20]
        assert held(directories[0]) >= each[0] + (96 << 20)
        # (Other work on the machine moves the host's figure meanwhile.)
        host = os.statvfs(directories[0])
        host = host.f_bavail * host.f_frsize
        available = int(ok(server, "exec", names[0], "df", "-k", "/").split("\n")[1].split()[3]) * 1024
        assert abs(available - host) < max(2 << 30, host // 10), (available, host)
        ok(server, "rm", "-f", *names)


def data_held(home):
    """Bytes the host holds of the data directory, as du counts them."""
    out = subprocess.run(["du", "-sB1", os.path.join(home, DATA)], capture_output=True, text=True, check=True).stdout
    return int(out.split()[0])


def superblock(image):
    """dumpe2fs's header of `image`, as a dict of its fields."""
    out = subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True, check=True).stdout
    return dict(line.split(":", 1) for line in out.splitlines() if ":" in line)


def test_sleeping_containers_hold_their_room_and_metadata_and_a_journal_for_what_they_hold():
    with busybox_stack() as (home, _, server):
        ok(server, "run", "--rm", "busybox", "true")  # the snapshot and the templates made once
        before = data_held(home)
        names = [f"sleeper{i}" for i in range(5)]
        for name in names:
            ok(server, "run", "-d", "--name", name, "busybox", "sleep", "300")
        # Its room (96 MiB), the inode tables and bitmaps of a file system of the host's size, and
        # the least journal: an empty root's is 4 MiB and its fast commits 1 MiB (17 MiB before).
        fields = superblock(os.path.join(container_dir(home, names[0]), "rootfs.ext4"))
        assert fields["Total journal size"].strip() == "5120k", fields
        groups = -(-int(fields["Block count"]) // int(fields["Blocks per group"]))
        copies = {0, 1} | {p ** k for p in (3, 5, 7) for k in range(1, 32) if p ** k < groups}
        descriptors = -(-groups * 32 // 4096)
        metadata = int(fields["Inode count"]) * 256 + groups * 2 * 4096 + len(copies) * (1 + descriptors) * 4096
        budget = (96 << 20) + metadata + (5 << 20) + (2 << 20)
        each = [held(container_dir(home, name)) for name in names]
        assert max(each) <= budget, (each, budget)
        assert data_held(home) - before <= 5 * budget, (data_held(home) - before, budget)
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
        rootfs = os.path.join(container_dir(home, "copied"), "rootfs.ext4")
        assert os.getxattr(rootfs, "user.hostservice.lower")
        note = os.path.join(home, "note")
        with open(note, "w") as f:
            f.write("two\n")
        ok(server, "cp", note, "copied:/etc/note")
        # Rebuilt whole, as every root was before roots had layers: such a root still starts.
        with pytest.raises(OSError):
            os.getxattr(rootfs, "user.hostservice.lower")
        ok(server, "start", "-a", "copied")
        out = ok(server, "run", "--rm", "busybox", "true")
        assert out == ""
        exported = raw(server, "export", "copied")
        with tarfile.open(fileobj=io.BytesIO(exported)) as tar:
            assert tar.extractfile("etc/note").read() == b"two\n"
            assert tar.extractfile("one").read() == b"one\n"
            assert "bin/ls" not in tar.getnames()
        ok(server, "rm", "-f", "copied")
