"""The suite's stack: one host service with the busybox image, a keelbridge whose image search
goes to a loopback index of ours, and that index."""

import shutil
import subprocess

import pytest

from images_support import SearchIndex, Stack, fixture_image, program, shared


@pytest.fixture(scope="module")
def stack():
    if not shared.HostService.available():
        pytest.skip("host-service stand-in not built")
    home = shared.make_short_home()
    host = shared.HostService(home)
    index = SearchIndex()
    host.start()
    server = None
    try:
        subprocess.run([program("container"), "image", "load", "--input", fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        server = shared.Server(home, shared.server_args(host), env={"KEELBRIDGE_SEARCH_INDEX_URL": index.url})
        result = Stack(home, host, server)
        result.index = index
        yield result
    finally:
        if server:
            server.stop()
        host.stop()
        index.stop()
        shutil.rmtree(home, ignore_errors=True)

