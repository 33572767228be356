"""The suite's stack: one host service, one keelbridge and the busybox image."""

import shutil
import subprocess

import pytest

from lifecycle_support import Stack, fixture_image, shared


@pytest.fixture(scope="module")
def stack():
    if not shared.HostService.available():
        pytest.skip("host-service stand-in not built")
    home = shared.make_short_home()
    host = shared.HostService(home)
    host.start()
    built = None
    try:
        subprocess.run([shared.program("container"), "image", "load", "--input", fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        built = Stack(home, host)
        yield built
    finally:
        if built and built.server:
            built.server.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)
