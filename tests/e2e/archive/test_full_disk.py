"""docker cp into a server whose disk is full: the CLI prints the server's message, not a
broken pipe, and the server takes uploads again once there is room."""

import importlib.util
import io
import os
import tarfile

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


@pytest.fixture
def small_disk_stack():
    """A stack on a 640 MiB tmpfs: yields (stack, mount)."""
    with shared.small_disk_stack("640m") as (mount, home, host, server):
        yield shared.DockerStack(home, host, server), mount


def tarfile_of(name, data):
    """A tar with one file."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def fill(mount, leave):
    """A file that leaves about `leave` bytes free on the mount."""
    filler = os.path.join(mount, "filler")
    chunk = b"\0" * (1 << 20)
    with open(filler, "wb") as out:
        free = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
        for _ in range(max(0, (free - leave) // len(chunk))):
            out.write(chunk)
        out.flush()
    return filler


def test_cp_into_a_full_disk_prints_the_servers_message(small_disk_stack, tmp_path):
    stack, mount = small_disk_stack
    stack.docker_ok("run", "-d", "--name", "full", "busybox", "sleep", "600")
    upload = tmp_path / "big.bin"
    upload.write_bytes(os.urandom(40 << 20))
    filler = fill(mount, 8 << 20)
    result = stack.docker("cp", str(upload), "full:/tmp/", timeout=120)
    assert result.returncode != 0
    assert "broken pipe" not in result.stderr, result.stderr
    assert "Error response from daemon: Failed to process archive upload" in result.stderr, result.stderr
    assert "No space left on device" in result.stderr, result.stderr
    # The answer is a server failure, not the client's.
    status, _, _ = stack.server.request("PUT", "/containers/full/archive?path=/tmp",
                                        body=upload.read_bytes(), timeout=60)
    assert status == 500

    os.remove(filler)
    small = tmp_path / "small.txt"
    small.write_text("fits\n")
    # The host service lifts its limit on the container's disk within a moment of space coming back.
    assert shared.wait_until(lambda: stack.docker("cp", str(small), "full:/tmp/").returncode == 0,
                             timeout=10, interval=0.5)
    assert stack.docker_ok("exec", "full", "cat", "/tmp/small.txt") == "fits\n"


def test_a_copy_before_the_first_start_the_host_cannot_hold_is_refused_before_it_is_answered(small_disk_stack,
                                                                                             tmp_path):
    stack, mount = small_disk_stack
    stack.docker_ok("create", "--name", "unstarted", "busybox", "sleep", "600")
    upload = tmp_path / "big.bin"
    upload.write_bytes(os.urandom(150 << 20))
    # Too little room for the upload's staged copy beside its spooled and extracted ones.
    filler = fill(mount, 400 << 20)
    result = stack.docker("cp", str(upload), "unstarted:/big.bin", timeout=120)
    assert result.returncode != 0 and "too little for" in result.stderr, result.stderr
    body = open(upload, "rb").read()
    status, _, answer = stack.server.request("PUT", "/containers/unstarted/archive?path=/",
                                             body=tarfile_of("big.bin", body), timeout=120)
    assert status == 400 and b"too little for" in answer, (status, answer[:300])
    # Nothing was staged: the start is an ordinary one.
    os.remove(filler)
    stack.docker_ok("start", "unstarted")
    assert stack.docker("exec", "unstarted", "ls", "/big.bin").returncode != 0
