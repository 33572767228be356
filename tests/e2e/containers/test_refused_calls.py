"""A container is refused what Docker Engine's default profile refuses it: a static program
(refused_calls.c) tries to make a user namespace, to use the kernel's keyrings, a vsock socket, a
persona of its own, memfd_secret and a call of a newer kernel. CAP_SYS_ADMIN lets the namespaces
through; the rest stays refused whatever the container holds."""

import importlib.util
import os
import shutil
import subprocess

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "refused_calls.c")
KEYRINGS = {"keyctl": "EPERM", "add_key": "EPERM", "request_key": "EPERM"}
# Not on the list; a call numbered above all it names gets ENOSYS, from which a C library falls back.
UNLISTED = {"vsock": "EPERM", "personality": "EPERM", "memfd_secret": "EPERM", "call 470": "ENOSYS",
            "vmsplice": "EBADF"}
NAMESPACES_REFUSED = {"unshare": "EPERM", "clone": "EPERM", "clone3": "ENOSYS"}
NAMESPACES_MADE = {"unshare": "ok", "clone": "ok", "clone3": "ok"}


def compile_program(directory):
    if not shutil.which("gcc"):
        pytest.skip("needs gcc")
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["gcc", "-static", "-O1", "-o", os.path.join(directory, "refused_calls"), SOURCE],
                   check=True, capture_output=True, timeout=120)


def answers(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        compile_program(os.path.join(home, "refused"))
        yield stack


@pytest.mark.parametrize("flags,expected", [
    ([], {**NAMESPACES_REFUSED, **KEYRINGS, **UNLISTED}),
    (["--cap-add", "SYS_ADMIN"], {**NAMESPACES_MADE, **KEYRINGS, **UNLISTED}),
], ids=["default", "cap-add-sys-admin"])
def test_a_container_is_refused_user_namespaces_and_keyrings(stack, flags, expected):
    text = stack.docker_ok("run", "--rm", *flags, "-v", f"{os.path.join(stack.home, 'refused')}:/t:ro",
                           "busybox", "/t/refused_calls", timeout=120)
    assert answers(text) == expected, text


def test_an_exec_is_refused_as_its_container(stack):
    name = "refused-exec"
    stack.docker_ok("run", "-d", "--name", name, "-v", f"{os.path.join(stack.home, 'refused')}:/t:ro",
                    "busybox", "sleep", "300")
    try:
        text = stack.docker_ok("exec", name, "/t/refused_calls", timeout=120)
        assert answers(text) == {**NAMESPACES_REFUSED, **KEYRINGS, **UNLISTED}, text
    finally:
        stack.docker("rm", "-f", name)
