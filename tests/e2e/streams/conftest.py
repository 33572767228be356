"""The suite's stack: one host service with the busybox image, one keelbridge, and a running
container `box` that the tests exec into."""

import shutil
import subprocess

import pytest

from streams_support import Stack, fixture_image, program, shared


@pytest.fixture(scope="module")
def stack():
    if not shared.HostService.available():
        pytest.skip("host-service stand-in not built")
    home = shared.make_short_home()
    host = shared.HostService(home)
    host.start()
    server = None
    try:
        subprocess.run([program("container"), "image", "load", "--input", fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        server = shared.Server(home, shared.server_args(host))
        stack = Stack(home, host, server)
        stack.run_container("box", "sleep", "3600")
        stack.run_container("stopped-box", "true", detach=False)
        yield stack
    finally:
        if server:
            server.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
