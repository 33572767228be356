import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("KB_BIN_DIR", "")
SOURCE = os.environ.get("KB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIXTURES = os.environ.get("KB_FIXTURE_DIR") or os.path.join(tempfile.gettempdir(), "kb-fixtures")


def fixture_image(name="busybox-oci", reference="docker.io/library/busybox:latest", compression="gzip"):
    """Builds (once) the busybox OCI image archive of tests/fixtures and gives its path."""
    archive = os.path.join(FIXTURES, name + ".tar")
    if not os.path.exists(archive):
        os.makedirs(FIXTURES, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "make_busybox_image.py"), FIXTURES,
                        "--name", name, "--reference", reference, "--compression", compression],
                       check=True, capture_output=True)
    return archive


class Host:
    def __init__(self, home):
        self.home = home
        # The gateways relay DNS to the resolvers of this (missing) file, never to the machine's own.
        self.env = dict(os.environ, HOME=home, HOSTSERVICE_RESOLV_CONF=os.path.join(home, "resolv.conf"))
        self.data = os.path.join(home, "Library", "Application Support", "com.apple.container")

    def run(self, program, *args, check=True, timeout=60):
        result = subprocess.run([os.path.join(BIN, program), *args], env=self.env, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{program} {args} failed ({result.returncode}): {result.stdout} {result.stderr}")
        return result

    def container(self, *args, **kw):
        return self.run("container", *args, **kw)

    def probe(self, *args, timeout=60):
        result = self.run("hostservice-probe", *args, check=False, timeout=timeout)
        return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def host():
    home = tempfile.mkdtemp(prefix="kb", dir="/tmp")
    h = Host(home)
    h.container("system", "start", "--enable-kernel-install")
    h.container("image", "load", "--input", fixture_image())
    try:
        yield h
    finally:
        h.container("system", "stop", check=False)
        shutil.rmtree(home, ignore_errors=True)


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
