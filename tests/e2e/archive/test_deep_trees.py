"""A container's own tree 100,000 directories deep: docker cp into the stopped container, docker
export and docker cp out read and rewrite it whole, and the server lives on after each."""

import importlib.util
import os
import subprocess

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

# The tree is grown from its top: a chain of STEP directories is made below a new top, and the tree
# so far moved into its bottom, so that no call names a path longer than the kernel takes.
STEP = 100
CHAINS = 1000
LEVELS = CHAINS * (STEP + 1)  # "deep" and the "a" below it
MAKE = f"""p=a; i=1; while [ $i -lt {STEP} ]; do p=$p/a; i=$((i+1)); done
mkdir -p deep/$p && echo bottom > deep/$p/f || exit 1
k=1; while [ $k -lt {CHAINS} ]; do mkdir -p n/$p && mv deep n/$p/a && mv n deep || exit 1; k=$((k+1)); done
"""
BOTTOM = "deep/" + "a/" * (LEVELS - 1) + "f"


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


def tar_entries(chunks):
    """(name, type flag, content) of each entry of the tar streamed in `chunks` (content only of
    entries of a few bytes); fails unless the tar ends with its end records."""
    chunks = iter(chunks)
    buffer, start = bytearray(), 0

    def take(size):
        nonlocal buffer, start
        while len(buffer) - start < size:
            chunk = next(chunks, None)
            assert chunk is not None, "the tar ends early"
            del buffer[:start]
            start = 0
            buffer += chunk
        start += size
        return buffer[start - size:start]

    def padded(size):
        return take((size + 511) // 512 * 512)[:size]

    long_name = None
    while True:
        header = take(512)
        if not any(header):
            assert not any(take(512))
            return
        size = int(bytes(header[124:136]).strip(b"\0 ") or b"0", 8)
        flag = chr(header[156])
        if flag == "x":
            records = bytes(padded(size))
            at = records.find(b" path=")
            long_name = records[at + 6:records.index(b"\n", at)].decode() if at >= 0 else None
            continue
        name = long_name or (bytes(header[345:500]).rstrip(b"\0") + b"/" * bool(header[345]) +
                             bytes(header[:100]).rstrip(b"\0")).decode()
        long_name = None
        data = padded(size)
        yield name, flag, bytes(data) if size <= 64 else None


def deepest(entries):
    """How many directories the walk met and what the bottom file holds."""
    directories, bottom = 0, None
    for name, flag, content in entries:
        if flag == "5":
            directories += 1
        elif name == BOTTOM:
            bottom = content
    return directories, bottom


def docker_stream(stack, *args):
    """The standard output of a docker command, in chunks; it must succeed."""
    process = subprocess.Popen([shared.DOCKER, *args], env=stack.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        while chunk := process.stdout.read(1 << 20):
            yield chunk
    finally:
        process.stdout.close()
        assert process.wait(timeout=60) == 0, process.stderr.read().decode()


@pytest.fixture(scope="module")
def deep(stack):
    """A stopped container whose root holds the tree."""
    stack.docker_ok("run", "--name", "deep", "busybox", "sh", "-c", MAKE, timeout=600)
    return "deep"


def copy_in(stack, name, tmp_path):
    (tmp_path / "added").write_text("added")
    stack.docker_ok("cp", str(tmp_path / "added"), f"{name}:/deep/", timeout=600)
    added = [(entry, content) for entry, _, content in tar_entries(docker_stream(stack, "cp", f"{name}:/deep/added", "-"))]
    assert added == [("added", b"added")]


def export(stack, name, tmp_path):
    directories, bottom = deepest(tar_entries(docker_stream(stack, "export", name)))
    assert bottom == b"bottom\n" and directories >= LEVELS


def copy_out(stack, name, tmp_path):
    directories, bottom = deepest(tar_entries(docker_stream(stack, "cp", f"{name}:/deep", "-")))
    assert bottom == b"bottom\n" and directories >= LEVELS


# In this order: the export reads what the rewrite wrote.
@pytest.mark.parametrize("action", [copy_in, export, copy_out], ids=["cp into the stopped container", "export", "cp out"])
def test_a_tree_100000_directories_deep(stack, deep, tmp_path, action):
    try:
        action(stack, deep, tmp_path)
    finally:
        # Every program lives on.
        assert stack.server.request("GET", "/_ping")[0] == 200
        assert deep in stack.docker_ok("ps", "-a", "--format", "{{.Names}}")
