"""The suite's stack: one host service with the busybox image, one keelbridge, a running
container `box` that the tests exec into and a stopped one, `stopped-box`."""

import pytest

from streams_support import Stack, shared


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        stack = Stack(home, host, server)
        stack.run_container("box", "sleep", "3600")
        stack.run_container("stopped-box", "true", detach=False)
        yield stack
