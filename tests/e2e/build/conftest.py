"""The suite's stack: the shared busybox stack with the Docker CLI and docker-py on it."""

import importlib.util
import os

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


# One stack for the suite's modules: each cold start of a builder costs a few seconds.
@pytest.fixture(scope="session")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


@pytest.fixture
def own_stack():
    """A stack of the test's own: for a test that kills its host service."""
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)
