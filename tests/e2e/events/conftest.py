"""The suite's stack: one host service, one keelbridge and the busybox image."""

import shutil
import subprocess

import pytest

from events_support import Stack, fixture_image, program, shared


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
        yield Stack(home, host, server)
    finally:
        if server:
            server.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)

