"""The suite's stack: one host service, one keelbridge and the busybox image."""

import pytest

from events_support import Stack, shared


@pytest.fixture(scope="module")
def stack():
    if not shared.HostService.available():
        pytest.skip("host-service stand-in not built")
    with shared.busybox_stack() as (home, host, server):
        yield Stack(home, host, server)
