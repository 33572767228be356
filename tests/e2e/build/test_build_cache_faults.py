"""The builder's storage after what a power cut or a full disk leaves: records cut short are never
read as empty nor written over, and a cache entry whose files are not whole is no hit."""

import glob
import os
import re
import subprocess

import pytest

from test_build import build, write_context


def storage_of(stack):
    return os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "builder", "storage")


def built_id(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return re.search(r"Successfully built ([0-9a-f]{12})\n", result.stdout).group(1)


def test_torn_layer_records_fail_the_build_and_lose_nothing(stack):
    context = write_context(os.path.join(stack.home, "ctx-torn"), dockerfile=(
        "FROM busybox\nCOPY hello.txt /\nRUN cat /hello.txt > /copied.txt\n"))
    other = write_context(os.path.join(stack.home, "ctx-torn-other"), dockerfile="FROM busybox\nRUN echo other > /o\n")
    first = built_id(build(stack, "-t", "torn:1", context=context))
    layers = glob.glob(os.path.join(storage_of(stack), "*-layers", "layers.json"))
    assert len(layers) == 1, layers
    with open(layers[0], "rb") as f:
        whole = f.read()
    torn = whole[:len(whole) // 2]
    with open(layers[0], "wb") as f:
        f.write(torn)
    result = build(stack, "-t", "torn-other:1", context=other)
    assert result.returncode != 0
    assert "layers.json cannot be read" in result.stdout + result.stderr, result.stdout + result.stderr
    with open(layers[0], "rb") as f:
        assert f.read() == torn, "the records were written over"
    # Whole again: every record is there, and the cache answers as before.
    with open(layers[0], "wb") as f:
        f.write(whole)
    assert built_id(build(stack, "-t", "torn:2", context=context)) == first
    # Torn again, a prune of all of it clears the storage (what it could not read kept aside), and
    # the builds build.
    with open(layers[0], "wb") as f:
        f.write(torn)
    stack.docker_ok("builder", "prune", "-af", timeout=120)
    assert glob.glob(os.path.join(storage_of(stack), "*-layers-layers.json.unreadable"))
    built_id(build(stack, "-t", "torn:3", context=context))
    assert stack.docker_ok("run", "--rm", "torn:3", "cat", "/copied.txt", timeout=120) == "from the context\n"


def test_a_cache_entry_whose_layer_file_was_emptied_builds_afresh(stack):
    context = write_context(os.path.join(stack.home, "ctx-emptied"), dockerfile=(
        "FROM busybox\nCOPY hello.txt /b1.txt\nRUN cat /b1.txt /b1.txt > /b2.txt\n"))
    first = built_id(build(stack, "-t", "emptied:1", context=context))
    emptied = glob.glob(os.path.join(storage_of(stack), "overlay", "*", "diff", "b1.txt")) + glob.glob(
        os.path.join(storage_of(stack), "vfs", "dir", "*", "b1.txt"))
    assert emptied
    for path in emptied:
        os.truncate(path, 0)
    # Under another tag the host holds none of the layers: the builder writes them all.
    result = build(stack, "-t", "emptied:2", context=context)
    again = built_id(result)
    assert again != first, "the damaged cache answered"
    assert stack.docker_ok("run", "--rm", "emptied:2", "cat", "/b1.txt", "/b2.txt", timeout=120) == (
        "from the context\n" * 3)
    # The entry went: the next build is answered by the new one.
    assert built_id(build(stack, "-t", "emptied:3", context=context)) == again
