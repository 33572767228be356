"""Names that no container holds, on every network, with keelbridge started without a DNS
upstream: the stand-in's gateways answer DNS by relaying to the resolvers of the stack's resolver
file, here a small DNS server of ours on loopback. With dig and the Docker CLI."""

import importlib.util
import json
import os
import re
import subprocess
import time

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

IMAGE = "busybox"


@pytest.fixture(scope="module")
def upstream():
    server = shared.LoopbackUpstream()
    yield server
    server.close()


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack(server_env={"KEELBRIDGE_DNS_PORT": str(shared.free_udp_port())}) as (home, host, server):
        yield shared.DockerStack(home, host, server)


def gateway(stack, network):
    return json.loads(stack.docker_ok("network", "inspect", network))[0]["IPAM"]["Config"][0]["Gateway"]


def dig(server, name):
    """(status, answers, query time in ms) of one A query to server:53."""
    out = subprocess.run(["dig", f"@{server}", "+time=2", "+tries=1", "+noall", "+comments", "+answer", "+stats", name],
                         capture_output=True, text=True, timeout=30).stdout
    status = re.search(r"status: (\w+)", out)
    took = re.search(r"Query time: (\d+) msec", out)
    answers = re.findall(r"\sIN\s+A\s+(\S+)", out)
    return (status.group(1) if status else None), answers, (int(took.group(1)) if took else None)


def use_resolvers(stack, text):
    with open(shared.resolver_file(stack.home), "w") as f:
        f.write(text)


def wait_for_status(server, name, status, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        answer = dig(server, name)
        if answer[0] == status or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


def lookup_in(stack, network, name):
    """What nslookup prints for `name` in a new container on `network`, with the time it took
    inside the container (seconds), and the container's resolv.conf."""
    out = stack.docker("run", "--rm", "--network", network, IMAGE, "sh", "-c",
                       f"cat /etc/resolv.conf; time nslookup {name}", timeout=120)
    text = out.stdout + out.stderr
    took = re.search(r"real\s+(\d+)m\s*([\d.]+)s", text)
    return text, (int(took.group(1)) * 60 + float(took.group(2)) if took else None)


def test_the_gateway_follows_the_resolver_file(stack, upstream):
    default_gateway = gateway(stack, "default")
    use_resolvers(stack, "# no resolver\n")
    assert wait_for_status(default_gateway, "svc.example.test", "SERVFAIL")[0] == "SERVFAIL"

    use_resolvers(stack, f"search example\nnameserver 127.0.0.1:{upstream.port}\n")
    status, answers, _ = wait_for_status(default_gateway, "svc.example.test", "NOERROR")
    assert (status, answers) == ("NOERROR", [shared.UPSTREAM_ANSWER])
    status, answers, took = dig(default_gateway, "nosuch.example")
    assert (status, answers) == ("NXDOMAIN", [])
    assert took is not None and took < 1000


def test_containers_on_every_network_resolve_names_outside(stack, upstream):
    use_resolvers(stack, f"nameserver 127.0.0.1:{upstream.port}\n")
    default_gateway = gateway(stack, "default")
    assert wait_for_status(default_gateway, "svc.example.test", "NOERROR")[0] == "NOERROR"
    stack.docker_ok("network", "create", "outer")
    try:
        for network in ("default", "outer"):
            text, _ = lookup_in(stack, network, "svc.example.test")
            assert shared.UPSTREAM_ANSWER in text, text
            if network == "default":
                # Without DNS settings of its own, a container asks its network's gateway.
                assert f"nameserver {default_gateway}" in text, text
            text, took = lookup_in(stack, network, "nosuch.example")
            assert "NXDOMAIN" in text, text
            assert took is not None and took < 1.0, text
        assert "svc.example.test" in upstream.queries
    finally:
        stack.docker("network", "rm", "outer")


def test_internal_networks_get_no_names_from_outside(stack, upstream):
    use_resolvers(stack, f"nameserver 127.0.0.1:{upstream.port}\n")
    assert wait_for_status(gateway(stack, "default"), "svc.example.test", "NOERROR")[0] == "NOERROR"
    stack.docker_ok("network", "create", "--internal", "sealed")
    try:
        status, answers, _ = dig(gateway(stack, "sealed"), "sealed.example.test")
        assert (status, answers) == (None, [])
        assert "sealed.example.test" not in upstream.queries
    finally:
        stack.docker("network", "rm", "sealed")
