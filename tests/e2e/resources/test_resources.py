"""docker network and docker volume commands, and docker-py's networks and volumes, against
keelbridge on the host-service stand-in."""

import importlib.util
import ipaddress
import json
import os
import random

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


@pytest.fixture(scope="module")
def stack():
    if not os.path.exists(shared.program("hostservice-probe")):
        pytest.skip("hostservice-probe not built")
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


def lines(text):
    return sorted(line for line in text.splitlines() if line)


def on_a_free_subnet(create, pool):
    """Creates a network on a /24 of `pool` that no other stack of this machine holds: `create`
    is called with subnets in random order and gives None once made, else the error text (which
    must say the subnet is taken). Gives the subnet made."""
    subnets = list(ipaddress.ip_network(pool).subnets(new_prefix=24))
    for subnet in random.sample(subnets, min(20, len(subnets))):
        refused = create(str(subnet))
        if refused is None:
            return str(subnet)
        assert "in use" in refused, refused
    raise AssertionError(f"no free /24 in {pool}")


def assert_a_subnet_of_its_own(stack, name):
    """The network's subnet is a /24 of 192.168.0.0/16 that no other network of the stack has
    (which one depends on what other stacks of the machine hold)."""
    networks = {n["Name"]: n for n in json.loads(stack.docker_ok("network", "inspect", *network_names(stack)))}
    subnet = ipaddress.ip_network(networks[name]["IPAM"]["Config"][0]["Subnet"])
    assert subnet.prefixlen == 24 and subnet.subnet_of(ipaddress.ip_network("192.168.0.0/16")), subnet
    assert 0 < subnet.network_address.packed[2] < 255, subnet
    others = [ipaddress.ip_network(c["Subnet"]) for n, info in networks.items() if n != name
              for c in info["IPAM"]["Config"]]
    assert not any(subnet.overlaps(other) for other in others), (subnet, others)


def network_names(stack):
    return lines(stack.docker_ok("network", "ls", "--format", "{{.Name}}"))


def test_network_create_inspect_list_remove(stack):
    stack.docker_ok("network", "create", "--label", "Team_Name=core", "pinned")

    def create_chosen(subnet):
        made = stack.docker("network", "create", "--subnet", subnet, "--internal", "chosen")
        return None if made.returncode == 0 else made.stderr

    subnet = on_a_free_subnet(create_chosen, "10.77.0.0/16")
    pinned = json.loads(stack.docker_ok("network", "inspect", "pinned"))[0]
    assert pinned["Name"] == "pinned" and pinned["Labels"] == {"Team_Name": "core"}
    assert pinned["Subnet"] == pinned["IPAM"]["Config"][0]["Subnet"]
    assert_a_subnet_of_its_own(stack, "pinned")
    chosen = json.loads(stack.docker_ok("network", "inspect", "chosen"))[0]
    assert chosen["Subnet"] == subnet and chosen["Internal"] is True

    # The same name again answers the existing network; another Internal setting is a conflict.
    assert stack.docker_ok("network", "create", "pinned").strip() == "pinned"
    clash = stack.docker("network", "create", "--internal", "pinned")
    assert clash.returncode != 0 and "different Internal setting" in clash.stderr
    bogus = stack.docker("network", "create", "--subnet", "bogus", "nope")
    assert bogus.returncode != 0 and "invalid subnet 'bogus'" in bogus.stderr

    assert lines(stack.docker_ok("network", "ls", "--format", "{{.Name}}")) == ["chosen", "default", "pinned"]
    assert lines(stack.docker_ok("network", "ls", "-q", "--filter", "label=Team_Name=core")) == ["pinned"]
    assert lines(stack.docker_ok("network", "ls", "-q", "--filter", "name=cho")) == ["chosen"]

    for action in ("connect", "disconnect"):
        refused = stack.docker("network", action, "pinned", "anything")
        assert refused.returncode != 0 and "not supported" in refused.stderr

    stack.docker_ok("network", "rm", "pinned", "chosen")
    missing = stack.docker("network", "inspect", "pinned")
    assert missing.returncode != 0 and "Network not found" in missing.stderr
    assert stack.docker("network", "rm", "pinned").returncode != 0


def test_network_prune_keeps_used_networks(stack):
    stack.docker_ok("network", "create", "used")
    stack.docker_ok("network", "create", "--label", "tier=x", "idle")
    stack.probe("create", "--id", "onused", "--image", "docker.io/library/busybox:latest", "--network", "used",
                "--", "sleep", "30")
    stack.probe("start", "--id", "onused")
    try:
        out = stack.docker_ok("network", "prune", "-f")
        assert "idle" in out and "used" not in out
        assert lines(stack.docker_ok("network", "ls", "--format", "{{.Name}}")) == ["default", "used"]
    finally:
        stack.probe("delete", "--id", "onused")
    stack.docker_ok("network", "rm", "used")


def test_volume_create_inspect_list_remove_prune(stack):
    stack.docker_ok("volume", "create", "--label", "Team_Name=core", "-o", "sync=fsync", "data")
    anonymous = stack.docker_ok("volume", "create").strip()
    assert anonymous.startswith("volume-")
    data = json.loads(stack.docker_ok("volume", "inspect", "data"))[0]
    assert data["Driver"] == "local" and data["Labels"] == {"Team_Name": "core", "keelbridge.volume.sync": "fsync"}
    assert data["Options"] == {} and data["CreatedAt"].endswith("Z")
    bad = stack.docker("volume", "create", "-o", "sync=sometimes", "bad")
    assert bad.returncode != 0 and "Invalid sync mode 'sometimes'" in bad.stderr

    assert lines(stack.docker_ok("volume", "ls", "-q")) == sorted([anonymous, "data"])
    assert lines(stack.docker_ok("volume", "ls", "-q", "--filter", "label=Team_Name")) == ["data"]
    assert lines(stack.docker_ok("volume", "ls", "-q", "--filter", "name=dat")) == ["data"]

    assert anonymous in stack.docker_ok("volume", "prune", "-f")
    assert lines(stack.docker_ok("volume", "ls", "-q")) == ["data"]
    assert "data" in stack.docker_ok("volume", "prune", "-f", "--all", "--filter", "label=Team_Name=core")
    assert stack.docker_ok("volume", "ls", "-q").strip() == ""

    missing = stack.docker("volume", "rm", "data")
    assert missing.returncode != 0 and "no such volume" in missing.stderr
    stack.docker_ok("volume", "rm", "-f", "data")


def test_docker_py_networks_and_volumes(stack):
    client = stack.sdk()
    import docker.errors
    made = []

    def create(subnet):
        try:
            made.append(client.networks.create("sdknet", labels={"app": "sdk"},
                                               ipam={"Driver": "default", "Config": [{"Subnet": subnet}]}))
            return None
        except docker.errors.APIError as e:
            return str(e)

    subnet = on_a_free_subnet(create, "10.78.0.0/16")
    network = made[0]
    assert client.networks.get("sdknet").attrs["IPAM"]["Config"][0]["Subnet"] == subnet
    assert client.networks.get("sdknet").attrs["Labels"] == {"app": "sdk"}
    assert [n.name for n in client.networks.list(filters={"label": "app=sdk"})] == ["sdknet"]
    network.remove()
    assert client.networks.prune()["NetworksDeleted"] is not None

    volume = client.volumes.create("sdkvol", labels={"app": "sdk"})
    assert client.volumes.get("sdkvol").attrs["Labels"] == {"app": "sdk"}
    assert [v.name for v in client.volumes.list(filters={"label": "app"})] == ["sdkvol"]
    volume.remove()
    with pytest.raises(docker.errors.NotFound):
        client.volumes.get("sdkvol")
    assert client.volumes.prune()["VolumesDeleted"] == []
