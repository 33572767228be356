"""docker run --init: PID 1 is the host service's own init, bound at /sbin/docker-init, which runs
with the container's capabilities and shows nothing of the host; it forwards signals to its child,
reaps orphans and ends with the child's exit code, as Docker Engine's init does."""

import importlib.util
import os
import time

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

# PID 1's command line, and the capability sets of PID 1 and of the shell (its child).
CAPABILITIES = "grep -E '^Cap(Inh|Prm|Eff|Bnd)' /proc/{}/status | tr -d '\\t' | paste -sd' '"
REPORT = ("tr '\\0' ' ' </proc/1/cmdline; echo; "
          + CAPABILITIES.format(1) + "; " + CAPABILITIES.format("$$"))


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


@pytest.mark.parametrize("flags", [[], ["--cap-drop", "ALL", "--cap-add", "KILL"], ["--cap-add", "SYS_ADMIN"],
                                   ["--user", "1000:1000"]],
                         ids=["default", "kill-only", "sys-admin", "user"])
def test_the_init_runs_as_the_container_and_shows_nothing_of_the_host(stack, flags):
    text = stack.docker_ok("run", "--rm", "--init", *flags, "busybox", "sh", "-c", REPORT, timeout=120)
    command, init_caps, own_caps = text.strip().splitlines()
    assert command.startswith("/sbin/docker-init -- sh -c "), text
    assert stack.home not in command and "Application Support" not in command, text
    assert init_caps == own_caps, text
    # As PID 1 of a container without an init has them.
    plain = stack.docker_ok("run", "--rm", *flags, "busybox", "sh", "-c", CAPABILITIES.format(1), timeout=120)
    assert init_caps == plain.strip(), (text, plain)


def test_the_inits_environment_is_the_containers(stack):
    ours = stack.docker_ok("run", "--rm", "--init", "-e", "ONLY=here", "busybox", "sh", "-c",
                           "tr '\\0' '\\n' </proc/1/environ | sort", timeout=120).split()
    assert "ONLY=here" in ours
    assert not any(stack.home in entry or "Application Support" in entry for entry in ours), ours


def test_the_init_keeps_the_exit_code_and_reaps_orphans(stack):
    assert stack.docker("run", "--rm", "--init", "busybox", "sh", "-c", "exit 3", timeout=120).returncode == 3
    # Its mount point is made before a read-only root is.
    assert stack.docker("run", "--rm", "--init", "--read-only", "busybox", "sh", "-c", "exit 4",
                        timeout=120).returncode == 4
    # Under the init the shell is not PID 1: its own signal ends it.
    assert stack.docker("run", "--rm", "--init", "busybox", "sh", "-c", "kill -USR1 $$; sleep 5",
                        timeout=120).returncode == 128 + 10
    result = stack.docker("run", "--rm", "--init", "busybox", "no-such-program", timeout=120)
    assert result.returncode == 127 and "no-such-program" in result.stderr, result
    # An orphan that ends is reaped by PID 1: no zombie is left.
    text = stack.docker_ok("run", "--rm", "--init", "busybox", "sh", "-c",
                           "sh -c 'sleep 0.2 & exit 0'; sleep 1; grep -l zombie /proc/[0-9]*/status | wc -l",
                           timeout=120)
    assert text.strip() == "0", text


@pytest.mark.parametrize("command,stop,code", [
    # A process that does not handle SIGTERM, which as PID 1 would ignore it.
    (["sleep", "300"], ["stop", "-t", "30"], 128 + 15),
    (["sh", "-c", "trap 'exit 7' TERM; while true; do sleep 0.1; done"], ["stop", "-t", "30"], 7),
    (["sh", "-c", "trap 'exit 9' USR1; while true; do sleep 0.1; done"], ["kill", "-s", "USR1"], 9),
], ids=["sleep-stop", "trap-stop", "trap-kill"])
def test_the_init_forwards_signals_to_its_child(stack, command, stop, code):
    name = f"init-signals-{code}"
    stack.docker_ok("run", "-d", "--init", "--name", name, "busybox", *command, timeout=120)
    try:
        # The child has set its trap once it runs.
        assert shared.wait_until(lambda: "sleep" in stack.docker_ok("top", name), timeout=30)
        time.sleep(0.3)
        began = time.monotonic()
        stack.docker_ok(*stop, name, timeout=60)
        assert stack.docker_ok("wait", name, timeout=60).strip() == str(code)
        # Forwarded at once, not ended by the SIGKILL after the grace time.
        assert time.monotonic() - began < 15
    finally:
        stack.docker("rm", "-f", name)
