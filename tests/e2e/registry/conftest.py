"""The suite's stack: the shared busybox stack, and two registries of Debian's docker-registry on
loopback, one open and one asking for basic authentication."""

import importlib.util
import os
import shutil
import subprocess
import tempfile

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

REGISTRY = os.path.join(shared.SOURCE_DIR, "tests", "fixtures", "registry", "registry.py")
USER, PASSWORD = "alice", "s3cret pass"


class Registry:
    def __init__(self, *auth):
        self.directory = tempfile.mkdtemp(prefix="kbreg", dir="/tmp")
        out = subprocess.run(["/usr/bin/python3", REGISTRY, "start", "--dir", self.directory, "--lifetime", "600",
                              *auth], check=True, capture_output=True, text=True, timeout=60).stdout
        self.address = f"127.0.0.1:{int(out.strip().splitlines()[-1])}"

    def stop(self):
        subprocess.run(["/usr/bin/python3", REGISTRY, "stop", "--dir", self.directory], timeout=60)
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture(scope="module")
def stack():
    if not os.path.exists("/usr/bin/docker-registry"):
        pytest.skip("docker-registry not installed")
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


@pytest.fixture(scope="module")
def registry():
    r = Registry()
    yield r
    r.stop()


@pytest.fixture(scope="module")
def private_registry():
    r = Registry("--user", USER, "--password", PASSWORD)
    yield r
    r.stop()
