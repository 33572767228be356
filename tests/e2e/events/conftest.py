"""The suite's stack: one host service, one keelbridge and the busybox image."""

import pytest

from events_support import Stack, shared


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield Stack(home, host, server)
