"""Container names over DNS: the built-in DNS server, the per-network forwarder containers, the
upstream (a small DNS server of ours on loopback) and the start-up clean-up, with the Docker CLI
and docker-py against keelbridge on the host-service stand-in."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import threading

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

IMAGE = "busybox"
UPSTREAM_ANSWER = shared.UPSTREAM_ANSWER
LoopbackUpstream = shared.LoopbackUpstream
free_udp_port = shared.free_udp_port


@pytest.fixture(scope="module")
def upstream():
    server = LoopbackUpstream()
    yield server
    server.close()


@pytest.fixture(scope="module")
def stack(upstream):
    if not os.path.exists(shared.program("hostservice-probe")):
        pytest.skip("hostservice-probe not built")
    env = {"KEELBRIDGE_DNS_PORT": str(free_udp_port()), "KEELBRIDGE_DNS_UPSTREAM": f"127.0.0.1:{upstream.port}"}
    with shared.busybox_stack(server_env=env) as (home, host, server):
        yield shared.DockerStack(home, host, server)


def dns_port(server):
    found = re.findall(r"DNS server listening on port (\d+)", server.output())
    assert found, server.output()
    return int(found[-1])


def dig(port, name):
    out = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), "+short", "+time=2", "+tries=2", name],
                         capture_output=True, text=True, timeout=30)
    return out.stdout.split()


def test_container_names_resolve_across_one_network(stack, upstream):
    stack.docker_ok("network", "create", "n")
    stack.docker_ok("run", "-d", "--name", "web", "--network", "n", IMAGE, "sleep", "300")
    try:
        address = json.loads(stack.docker_ok("inspect", "web"))[0]["NetworkSettings"]["Networks"]["n"]["IPAddress"]
        looked_up = stack.docker("run", "--rm", "--network", "n", IMAGE, "nslookup", "web", timeout=120)
        assert looked_up.returncode == 0, looked_up.stdout + looked_up.stderr
        assert address in looked_up.stdout

        # Names the table does not hold go to the upstream through the forwarder.
        forwarded = stack.docker("exec", "web", "nslookup", "svc.example.test", timeout=120)
        assert UPSTREAM_ANSWER in forwarded.stdout, forwarded.stdout + forwarded.stderr
        assert "svc.example.test" in upstream.queries

        # The DNS server on loopback: container names from the table, the rest from the upstream.
        port = dns_port(stack.server)
        assert dig(port, "web") == [address]
        assert dig(port, "WEB.") == [address]
        assert dig(port, "other.example.test") == [UPSTREAM_ANSWER]

        # The forwarder is the server's own: hidden from Docker listings.
        names = stack.docker_ok("ps", "-a", "--format", "{{.Names}}").split()
        assert not [n for n in names if n.startswith("keelbridge-dns-")]
    finally:
        stack.docker("rm", "-f", "web")
    # Once the container is gone, its name is too.
    assert dig(dns_port(stack.server), "web") == []


def test_docker_py_run_resolves_a_peer(stack):
    client = stack.sdk()
    network = client.networks.create("sdkdns")
    peer = client.containers.run(IMAGE, ["sleep", "300"], name="peer", network="sdkdns", detach=True)
    try:
        peer.reload()
        address = peer.attrs["NetworkSettings"]["Networks"]["sdkdns"]["IPAddress"]
        out = client.containers.run(IMAGE, ["nslookup", "peer"], network="sdkdns", remove=True)
        assert address in out.decode()
    finally:
        peer.remove(force=True)
    # Removing the network removes its forwarder first.
    network.remove()
    listed = stack.probe("list")
    assert "keelbridge-dns-sdkdns" not in [c["configuration"]["id"] for c in listed]


def test_network_none_has_loopback_alone(stack, upstream):
    """No attachment, address, route, resolver or forwarder (with an upstream, a container on the
    default network gets one), through the CLI and docker-py."""
    host_ids = lambda: {c["configuration"]["id"] for c in stack.probe("list")}  # noqa: E731
    before = host_ids()
    out = stack.docker_ok("run", "--rm", "--network", "none", IMAGE, "sh", "-c",
                          "ip -o link; echo @; ip route; echo @; cat /etc/resolv.conf; echo @; "
                          "nc -w 2 10.0.0.1 80 2>&1; nslookup offline.example.test 2>&1; true", timeout=120)
    links, routes, resolver, reached = out.split("@\n")
    assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"], links
    assert routes.strip() == "" and "nameserver" not in resolver, out
    assert "Network is unreachable" in reached, reached
    assert "offline.example.test" not in upstream.queries

    client = stack.sdk()
    # (network= sends the endpoint "none" beside the mode)
    offline = client.containers.run(IMAGE, ["sleep", "300"], name="offline", network="none", hostname="quiet",
                                    detach=True)
    try:
        assert stack.probe("get", "--id", "offline")["configuration"]["networks"] == []
        offline.reload()
        assert offline.attrs["HostConfig"]["NetworkMode"] == "none"
        networks = offline.attrs["NetworkSettings"]["Networks"]
        assert list(networks) == ["none"] and networks["none"]["IPAddress"] == "", networks
        assert stack.docker_ok("ps", "--filter", "name=offline", "--format", "{{.Networks}}").strip() == "none"
        assert offline.exec_run("hostname").output.decode().strip() == "quiet"
        assert len(offline.exec_run(["ip", "-o", "link"]).output.decode().splitlines()) == 1
        assert "networks" not in offline.stats(stream=False)
        members = json.loads(stack.docker_ok("network", "inspect", "default"))[0].get("Containers", {})
        assert offline.id not in members
        assert not [i for i in host_ids() - before if i.startswith("keelbridge-dns-")], host_ids() - before
    finally:
        offline.remove(force=True)


def test_startup_cleans_up_after_a_killed_server(stack):
    stack.docker_ok("network", "create", "leftover")
    stack.docker_ok("network", "create", "gone")
    stack.docker_ok("run", "--rm", "--network", "gone", IMAGE, "true", timeout=120)
    ids = [c["configuration"]["id"] for c in stack.probe("list")]
    assert "keelbridge-dns-gone" in ids

    # The server dies; its forwarder is stopped meanwhile.
    env = stack.server.env
    stack.server.stop(signal.SIGKILL)
    stack.probe("stop", "--id", "keelbridge-dns-gone")
    server = shared.Server(stack.home, shared.server_args(stack.host), env={
        k: env[k] for k in ("KEELBRIDGE_DNS_PORT", "KEELBRIDGE_DNS_UPSTREAM")})
    try:
        stack.server = server
        stack.env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)
        waited = 0.0
        while waited < 30 and "reaped orphaned network gone" not in server.output():
            threading.Event().wait(0.5)
            waited += 0.5
        output = server.output()
        assert "removing stale DNS container: keelbridge-dns-gone" in output, output
        names = stack.docker_ok("network", "ls", "--format", "{{.Name}}").split()
        assert "leftover" not in names and "gone" not in names
        assert "keelbridge-dns-gone" not in [c["configuration"]["id"] for c in stack.probe("list")]
    finally:
        server.stop()
