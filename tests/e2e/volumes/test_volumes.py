"""Named volumes in use by containers, against keelbridge on the host-service stand-in: data kept
from one container to the next, new volumes filled from the image's content, the PGDATA
clean-up, and the same through docker-py."""

import importlib.util
import json
import os
import time

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

IMAGE = "busybox:latest"


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


def run(stack, *args):
    return stack.docker_ok("run", "--rm", *args, timeout=120)


def listing(stack, volume, path="/mnt"):
    return sorted(run(stack, "-v", f"{volume}:{path}", IMAGE, "ls", "-a", path).split())


def test_named_volume_keeps_its_data_between_containers(stack):
    stack.docker_ok("volume", "create", "-o", "sync=fsync", "shared")
    stack.docker_ok("run", "--name", "writer", "-v", "shared:/data", IMAGE, "sh", "-c",
                    "echo kept > /data/note && mkdir /data/dir && ln -s ../note /data/dir/link", timeout=120)
    assert run(stack, "-v", "shared:/srv", IMAGE, "cat", "/srv/dir/link") == "kept\n"

    # The volume of a container that still exists is refused; once it is gone the volume goes.
    busy = stack.docker("volume", "rm", "shared")
    assert busy.returncode != 0 and "Failed to delete volume: " in busy.stderr and "in use" in busy.stderr
    stack.docker_ok("rm", "writer")
    stack.docker_ok("volume", "rm", "shared")
    assert stack.docker("volume", "inspect", "shared").returncode != 0


def test_new_volume_over_image_content_is_filled(stack):
    # /etc of the image fills the new volume; the container sees the image's files.
    assert "root:x:0:0:root" in run(stack, "-v", "etcvol:/etc", IMAGE, "cat", "/etc/passwd")
    assert {"group", "hostname", "passwd"} <= set(listing(stack, "etcvol"))
    assert "lost+found" not in listing(stack, "etcvol")
    owners = run(stack, "-v", "etcvol:/mnt", IMAGE, "stat", "-c", "%a %u %g", "/mnt/passwd")
    assert owners.strip() == "644 0 0"

    # A volume that holds something is never filled again.
    run(stack, "-v", "etcvol:/mnt", IMAGE, "sh", "-c", "rm /mnt/group && echo mine > /mnt/own")
    run(stack, "-v", "etcvol:/etc", IMAGE, "true")
    names = listing(stack, "etcvol")
    assert "own" in names and "group" not in names

    # A volume in use by a running container is never replaced, even while its latest writes
    # are not in the image file yet.
    stack.docker_ok("run", "-d", "--name", "holder", "-v", "livevol:/data", IMAGE, "sh", "-c",
                    "echo live > /data/fresh && sleep 30", timeout=120)
    try:
        deadline = time.time() + 10
        while "fresh" not in stack.docker_ok("exec", "holder", "ls", "/data") and time.time() < deadline:
            time.sleep(0.2)
        assert run(stack, "-v", "livevol:/etc", IMAGE, "cat", "/etc/fresh") == "live\n"
    finally:
        stack.docker_ok("rm", "-f", "holder")

    # Over a path the image lacks, the new volume is empty: no lost+found either.
    assert listing(stack, "emptyvol", "/nothing") == [".", ".."]
    stack.docker_ok("volume", "rm", "etcvol", "emptyvol", "livevol")


def test_postgres_data_volume_loses_lost_found(stack):
    stack.docker_ok("volume", "create", "pgvol")
    assert run(stack, "-e", "PGDATA=/var/lib/pg", "-v", "pgvol:/var/lib/pg", IMAGE, "ls", "-a",
               "/var/lib/pg").split() == [".", ".."]
    deadline = time.time() + 10
    while "[volume-clean] removed /lost+found from" not in stack.server.output() and time.time() < deadline:
        time.sleep(0.2)
    assert "[volume-clean] removed /lost+found from" in stack.server.output()
    stack.docker_ok("volume", "rm", "pgvol")


def test_docker_py_volumes_with_containers(stack):
    client = stack.sdk()
    volume = client.volumes.create("pyvol", driver_opts={"sync": "full"}, labels={"app": "py"})
    assert volume.attrs["Labels"] == {"app": "py", "keelbridge.volume.sync": "full"}
    out = client.containers.run(IMAGE, ["cat", "/etc/hostname"], volumes={"pyvol": {"bind": "/etc", "mode": "rw"}},
                                remove=True)
    assert out == b"busybox\n"
    assert [v.name for v in client.volumes.list(filters={"label": "app=py"})] == ["pyvol"]
    client.volumes.get("pyvol").remove()
    anonymous = client.volumes.create()
    assert anonymous.name in client.volumes.prune()["VolumesDeleted"]
    assert json.loads(stack.docker_ok("volume", "ls", "--format", "{{json .}}") or "null") is None
