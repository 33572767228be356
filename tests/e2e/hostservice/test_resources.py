import ipaddress
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import SOURCE, Host, fixture_image

REGISTRY = os.path.join(SOURCE, "tests", "fixtures", "registry", "registry.py")


def load_as(host, name, reference):
    """Loads the fixture image named `reference` (the registry's port changes every run)."""
    archive = fixture_image(name, reference)
    try:
        host.container("image", "load", "--input", archive)
    finally:
        os.unlink(archive)


def test_containers_on_one_network_reach_each_other_and_the_gateway(host):
    created = host.probe("network-create", "--id", "net1")
    subnet = ipaddress.ip_network(created["status"]["ipv4Subnet"])
    assert created["configuration"]["id"] == "net1"
    # A /24 of the pool that no other network of this daemon has (another stack may hold any one).
    others = [ipaddress.ip_network(n["status"]["ipv4Subnet"]) for n in host.probe("network-list")
              if n["configuration"]["id"] != "net1"]
    assert others and subnet.prefixlen == 24 and subnet.subnet_of(ipaddress.ip_network("192.168.0.0/16")), subnet
    assert not any(subnet.overlaps(other) for other in others), (subnet, others)
    assert host.probe("network-create", "--id", "net1")["error"]["code"] == "exists"

    assert "created" in host.probe("create", "--id", "srv1", "--network", "net1", "--", "sleep", "60")
    assert "started" in host.probe("start", "--id", "srv1")
    server = host.probe("get", "--id", "srv1")
    assert [n["network"] for n in server["networks"]] == ["net1"]
    address = server["networks"][0]["ipv4Address"].split("/")[0]

    result = host.probe("run", "--id", "cli1", "--network", "net1", "--", "ping", "-c1", "-W2", address)
    assert result["exit"] == 0, result
    assert host.probe("network-delete", "--id", "net1")["error"]["code"] == "invalidState"

    # Each daemon's default network has a subnet of its own on this host, so its gateway
    # answers whatever other daemons run beside it.
    assert "created" in host.probe("create", "--id", "gw0", "--network", "default", "--", "sleep", "60")
    assert "started" in host.probe("start", "--id", "gw0")
    gateway = host.probe("get", "--id", "gw0")["networks"][0]["ipv4Gateway"]
    holders = [line.split()[0] for line in subprocess.run(["ip", "-br", "-4", "addr"], capture_output=True,
                                                          text=True).stdout.splitlines()
               if gateway + "/" in line]
    assert len(holders) == 1, holders
    result = host.probe("run", "--id", "gw1", "--network", "default", "--", "ping", "-c1", "-W2", gateway)
    assert result["exit"] == 0, result
    assert "stopped" in host.probe("stop", "--id", "gw0")
    for id in ("gw0", "gw1"):
        assert "deleted" in host.probe("delete", "--id", id)

    assert "stopped" in host.probe("stop", "--id", "srv1")
    for id in ("srv1", "cli1"):
        assert "deleted" in host.probe("delete", "--id", id)
    assert "deleted" in host.probe("network-delete", "--id", "net1")
    assert host.probe("network-delete", "--id", "default")["error"]["code"] == "invalidArgument"


def test_a_volume_keeps_files_between_containers(host):
    volume = host.probe("volume-create", "--id", "data1")
    assert volume["name"] == "data1" and os.path.exists(volume["source"])
    result = host.probe("run", "--id", "vw1", "--volume", "data1:/data", "--", "sh", "-c", "echo kept > /data/f")
    assert result["exit"] == 0, result
    result = host.probe("run", "--id", "vr1", "--volume", "data1:/data", "--", "cat", "/data/f")
    assert result["stdout"] == "kept\n", result
    assert host.probe("volume-delete", "--id", "data1")["error"]["code"] == "invalidState"
    for id in ("vw1", "vr1"):
        assert "deleted" in host.probe("delete", "--id", id)
    assert "deleted" in host.probe("volume-delete", "--id", "data1")
    assert host.probe("volume-delete", "--id", "data1")["error"]["code"] == "notFound"


@pytest.fixture
def registry():
    directory = tempfile.mkdtemp(prefix="kbreg", dir="/tmp")

    def start(*auth):
        out = subprocess.run(["/usr/bin/python3", REGISTRY, "start", "--dir", directory, *auth], check=True,
                             capture_output=True, text=True, timeout=60).stdout
        return int(out.strip().splitlines()[-1])

    try:
        yield start
    finally:
        subprocess.run(["/usr/bin/python3", REGISTRY, "stop", "--dir", directory], timeout=60)
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def second_host():
    h = Host(tempfile.mkdtemp(prefix="kb", dir="/tmp"))
    h.container("system", "start", "--enable-kernel-install")
    try:
        yield h
    finally:
        h.container("system", "stop", check=False)
        shutil.rmtree(h.home, ignore_errors=True)


def test_pull_from_a_loopback_registry_and_run(host, second_host, registry):
    port = registry()
    reference = f"127.0.0.1:{port}/library/bbpull:1"
    load_as(host, f"busybox-pull-{port}", reference)
    assert host.probe("push", "--image", reference) == {"pushed": reference}

    pulled = second_host.probe("pull", "--image", reference)
    assert pulled["reference"] == reference and pulled["progressEvents"] > 0, pulled
    result = second_host.probe("run", "--id", "pulled1", "--image", reference, "--", "cat", "/etc/hostname")
    assert result["stdout"] == "busybox\n", result
    missing = second_host.probe("pull", "--image", f"127.0.0.1:{port}/library/absent:1")
    assert missing["error"]["code"] == "notFound", missing


def test_fetch_over_http_pulls_what_the_store_lacks(host, second_host, registry):
    port = registry()
    reference = f"127.0.0.1:{port}/library/bbfetch:1"
    load_as(host, f"busybox-fetch-{port}", reference)
    assert host.probe("push", "--image", reference) == {"pushed": reference}

    fetched = second_host.probe("fetch", "--image", reference, "--scheme", "http")
    assert fetched["reference"] == reference, fetched
    assert second_host.probe("fetch", "--image", reference, "--scheme", "http") == fetched  # stored now
    result = second_host.probe("run", "--id", "fetched1", "--image", reference, "--", "cat", "/etc/hostname")
    assert result["stdout"] == "busybox\n", result
    missing = second_host.probe("fetch", "--image", f"127.0.0.1:{port}/library/absent:1", "--scheme", "http")
    assert missing["error"]["code"] == "notFound", missing


def test_registry_login_checks_credentials(host, registry):
    port = registry("--user", "alice", "--password", "s3cret")
    server = f"127.0.0.1:{port}"

    def login(user, password, *extra):
        return subprocess.run([os.path.join(os.environ.get("KB_BIN_DIR", ""), "container"), "registry", "login",
                               "--username", user, "--password-stdin", *extra], input=password + "\n",
                              env=host.env, capture_output=True, text=True, timeout=60)

    bad = login("alice", "wrong", server)
    assert bad.returncode != 0 and "wrong" not in bad.stdout + bad.stderr
    assert login("alice", "s3cret", "--", "-" + server).returncode != 0

    good = login("alice", "s3cret", "--", server)
    assert good.returncode == 0, good.stderr
    assert "s3cret" not in good.stdout + good.stderr

    # The stored credentials let the daemon push to the same registry.
    reference = f"{server}/library/bbauth:1"
    load_as(host, f"busybox-auth-{port}", reference)
    assert host.probe("push", "--image", reference) == {"pushed": reference}


def links():
    return json.loads(subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True, check=True).stdout)


def test_a_stopped_daemon_leaves_no_network_state(second_host):
    h = second_host
    h.container("image", "load", "--input", fixture_image())
    assert h.probe("network-create", "--id", "net2")["configuration"]["id"] == "net2"
    assert "created" in h.probe("create", "--id", "n1", "--network", "net2", "--network", "default", "--", "sleep", "60")
    assert "started" in h.probe("start", "--id", "n1")
    gateway = h.probe("get", "--id", "n1")["networks"][0]["ipv4Gateway"]
    addresses = json.loads(subprocess.run(["ip", "-j", "-4", "addr"], capture_output=True, text=True).stdout)
    bridge = next(a["ifname"] for a in addresses if any(i.get("local") == gateway for i in a.get("addr_info", [])))
    mark = next(link["ifalias"] for link in links() if link["ifname"] == bridge)
    namespaces = "hsn-" + mark.split(":")[1] + "-"
    assert len([link for link in links() if link.get("ifalias") == mark]) == 4  # two bridges, two veths
    assert any(n.startswith(namespaces) for n in os.listdir("/run/netns"))

    h.container("system", "stop")
    assert [link["ifname"] for link in links() if link.get("ifalias") == mark] == []
    assert [n for n in os.listdir("/run/netns") if n.startswith(namespaces)] == []
