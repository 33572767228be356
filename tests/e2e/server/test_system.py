"""Ping, version and the event stream through the real Docker CLI and the Python SDK."""

import re

import docker
import pytest


def sdk(server):
    return docker.DockerClient(base_url="unix://" + server.socket_path, version="auto", timeout=30)


def test_docker_version_negotiates_an_api_version(shared_keelbridge):
    result = shared_keelbridge.docker("version", "--format", "{{.Server.APIVersion}} {{.Server.MinAPIVersion}}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1.51", "1.32"]


def test_ping_headers(shared_keelbridge):
    status, headers, body = shared_keelbridge.request("HEAD", "/_ping")
    assert status == 200
    assert headers["Api-Version"] == "1.51"
    assert body == b""
    status, _, body = shared_keelbridge.request("GET", "/v1.45/_ping")
    assert (status, body) == (200, b"OK")


def test_sdk_version_and_ping(shared_keelbridge):
    client = sdk(shared_keelbridge)
    assert client.ping() is True
    version = client.version()
    assert version["ApiVersion"] == "1.51"
    assert version["MinAPIVersion"] == "1.32"


def test_dns_upstream_is_the_default_network_gateway(shared_keelbridge):
    """Without --dns-upstream the DNS server forwards to the host's default network gateway."""
    if "DNS server listening" not in shared_keelbridge.output():
        pytest.skip("no free DNS port on this machine")
    assert re.search(r"DNS upstream: \d+\.\d+\.\d+\.\d+\s*$", shared_keelbridge.output(), re.M), \
        shared_keelbridge.output()
