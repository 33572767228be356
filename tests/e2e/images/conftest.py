"""The suite's stack: the shared busybox stack, with a keelbridge whose image search goes to a
loopback index of ours, and that index."""

import pytest

from images_support import SearchIndex, Stack, shared


@pytest.fixture(scope="module")
def stack():
    index = SearchIndex()
    try:
        with shared.busybox_stack(server_env={"KEELBRIDGE_SEARCH_INDEX_URL": index.url}) as (home, host, server):
            result = Stack(home, host, server)
            result.index = index
            yield result
    finally:
        index.stop()
