"""Container names over DNS: the built-in DNS server, the per-network forwarder containers, the
upstream (a small DNS server of ours on loopback) and the start-up clean-up, with the Docker CLI
and docker-py against keelbridge on the host-service stand-in."""

import importlib.util
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

IMAGE = "busybox"
UPSTREAM_ANSWER = "10.9.8.7"


class LoopbackUpstream:
    """Answers A queries for names under .test with UPSTREAM_ANSWER and everything else with
    NXDOMAIN, on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.queries = []
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 12:
                continue
            name, end = self._name(data)
            self.queries.append(name)
            qtype = struct.unpack("!H", data[end:end + 2])[0]
            header = bytearray(data[:12])
            header[2] = 0x80 | (data[2] & 0x01)
            header[6:12] = b"\0" * 6
            if name.endswith(".test") and qtype == 1:
                header[7] = 1
                answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(UPSTREAM_ANSWER)
                reply = bytes(header) + data[12:end + 4] + answer
            else:
                header[3] = 0x83 if qtype == 1 and not name.endswith(".test") else 0x80
                reply = bytes(header) + data[12:end + 4]
            self.sock.sendto(reply, peer)

    @staticmethod
    def _name(data):
        labels, at = [], 12
        while data[at]:
            labels.append(data[at + 1:at + 1 + data[at]].decode(errors="replace"))
            at += 1 + data[at]
        return ".".join(labels).lower(), at + 1

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


def free_udp_port():
    """The first of ten free consecutive UDP ports (the DNS server may move up from it)."""
    for _ in range(50):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("0.0.0.0", 0))
        base = probe.getsockname()[1]
        probe.close()
        if base + 10 < 65536:
            return base
    raise RuntimeError("no free UDP port")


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
