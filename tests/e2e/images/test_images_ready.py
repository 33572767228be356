"""Import, load and pull leave an image ready to run: each makes the image's snapshot, and the
first run after it makes none (the snapshots directory and the host service's log show none
made)."""

import importlib.util
import os
import shutil
import subprocess
import tempfile

import pytest

from images_support import shared
from test_images_disk import data_directory

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_registry", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "registry", "conftest.py"))
registries = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(registries)


def snapshots(home):
    """The finished snapshots, by directory name, with the time their record was written."""
    root = os.path.join(data_directory(home), "snapshots")
    made = {}
    for name in os.listdir(root):
        record = os.path.join(root, name, "snapshot-info")
        if os.path.exists(record):
            made[name] = os.stat(record).st_mtime_ns
    return made


def snapshots_written(home):
    """The host service's log lines of snapshots it made."""
    with open(os.path.join(data_directory(home), "hostd.log"), errors="replace") as log:
        return [line for line in log if "] snapshot sha256:" in line]


def test_import_load_and_pull_leave_the_snapshot_made(stack):
    if not os.path.exists("/usr/bin/docker-registry"):
        pytest.skip("docker-registry not installed")
    registry = registries.Registry()
    work = tempfile.mkdtemp(prefix="kbready", dir="/tmp")
    pushed = f"{registry.address}/library/ready:1"
    try:
        # A root of its own: busybox and one more file.
        stack.docker_ok("run", "--name", "ready-source", "--network", "none", "busybox", "sh", "-c",
                        "echo ready > /ready")
        root = os.path.join(work, "root.tar")
        stack.docker_ok("export", "-o", root, "ready-source")
        stack.docker_ok("rm", "ready-source")
        saved = os.path.join(work, "saved.tar")

        def imported():
            stack.docker_ok("import", root, "ready:1", timeout=120)

        def loaded():
            stack.docker_ok("load", "-i", saved, timeout=120)

        def pulled():
            stack.docker_ok("pull", pushed, timeout=120)
            stack.docker_ok("tag", pushed, "ready:1")

        for what, bring in (("import", imported), ("load", loaded), ("pull", pulled)):
            before = snapshots(stack.home)
            bring()
            made = snapshots(stack.home)
            assert len(set(made) - set(before)) == 1, (what, before, made)
            logged = len(snapshots_written(stack.home))
            out = stack.docker_ok("run", "--rm", "--network", "none", "ready:1", "cat", "/ready", timeout=120)
            assert out.strip() == "ready", (what, out)
            assert snapshots(stack.home) == made, f"{what}: the first run made a snapshot"
            assert len(snapshots_written(stack.home)) == logged, f"{what}: the first run made a snapshot"
            if what == "import":
                stack.docker_ok("save", "-o", saved, "ready:1", timeout=120)
                stack.docker_ok("tag", "ready:1", pushed)
                stack.docker_ok("push", pushed, timeout=120)
                stack.docker_ok("rmi", pushed)
            stack.docker_ok("rmi", "ready:1")
            if what == "pull":
                stack.docker_ok("rmi", pushed)
    finally:
        stack.docker("rm", "-f", "ready-source")
        for name in ("ready:1", pushed):
            stack.docker("rmi", name)
        registry.stop()
        shutil.rmtree(work, ignore_errors=True)
