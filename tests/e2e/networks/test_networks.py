"""Networks as clients use them, with the Docker CLI against keelbridge on the host-service
stand-in: IDs as `docker network ls` prints them, names and settings the host refuses, and
stacks side by side on one machine."""

import contextlib
import hashlib
import importlib.util
import json
import os
import signal
import subprocess
import threading

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

_spec = importlib.util.spec_from_file_location(
    "kb_busy_stacks", os.path.join(os.path.dirname(os.path.abspath(__file__)), "busy_stacks.py"))
busy_stacks = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(busy_stacks)

IMAGE = "busybox"


def new_stack():
    return shared.busybox_stack(server_env={"KEELBRIDGE_DNS_PORT": str(shared.free_udp_port())})


@pytest.fixture(scope="module")
def stack():
    with new_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


def network_names(stack):
    return sorted(stack.docker_ok("network", "ls", "--format", "{{.Name}}").split())


def test_ids_that_network_ls_prints(stack):
    names = ["alpha-network-long", "bravo-network-long", "charlie"]
    for name in names:
        stack.docker_ok("network", "create", name)
    ids = stack.docker_ok("network", "ls", "-q").split()
    assert sorted(ids) == ["alpha-networ", "bravo-networ", "charlie", "default"]

    assert json.loads(stack.docker_ok("network", "inspect", "alpha-networ"))[0]["Name"] == "alpha-network-long"
    # A start shorter than a printed ID names no network.
    for command in (("inspect",), ("rm",)):
        refused = stack.docker("network", *command, "alpha")
        assert refused.returncode != 0 and "not found" in refused.stderr.lower(), refused.stderr
    assert "alpha-network-long" in network_names(stack)
    out = stack.docker_ok("run", "--rm", "--network", "bravo-networ", IMAGE, "cat", "/etc/hostname", timeout=120)
    assert out.strip()

    # Every network but "default" goes; the host refuses that one.
    removed = stack.docker("network", "rm", *ids)
    assert removed.returncode != 0
    assert "default" in removed.stderr
    assert network_names(stack) == ["default"]


def test_a_name_or_setting_the_host_refuses_is_the_clients_fault(stack):
    status, body = stack.server.request_json("POST", "/networks/create", {"Name": "a b"})
    assert (status, body["message"]) == (400, "invalid network name: a b")
    refused = stack.docker("network", "create", "--label", "k=" + "v" * 5000, "labelled")
    assert refused.returncode != 0 and "invalid_label_length" in refused.stderr
    assert network_names(stack) == ["default"]


def test_two_stacks_side_by_side():
    """Two users' stacks each make a network of the same name and run containers on it at the
    same time; each container reaches its own gateway and its peer by name."""
    with contextlib.ExitStack() as stacks:
        both = [shared.DockerStack(*stacks.enter_context(new_stack())) for _ in range(2)]
        seen, failures = [None, None], []

        def work(index, stack):
            try:
                stack.docker_ok("network", "create", "app")
                for name in ("one", "two"):
                    stack.docker_ok("run", "-d", "--name", name, "--network", "app", IMAGE, "sleep", "300", timeout=120)
                network = json.loads(stack.docker_ok("network", "inspect", "app"))[0]
                inspected = json.loads(stack.docker_ok("inspect", "one", "two"))
                addresses = {c["Name"].lstrip("/"): c["NetworkSettings"]["Networks"]["app"]["IPAddress"] for c in inspected}
                gateway = network["IPAM"]["Config"][0]["Gateway"]
                stack.docker_ok("exec", "one", "ping", "-c", "1", "-W", "2", gateway)
                for here, peer in (("one", "two"), ("two", "one")):
                    out = stack.docker_ok("exec", here, "ping", "-c", "1", "-W", "2", peer)
                    assert addresses[peer] in out, out
                default = json.loads(stack.docker_ok("network", "inspect", "default"))[0]
                seen[index] = (network["IPAM"]["Config"][0]["Subnet"], default["IPAM"]["Config"][0]["Subnet"])
            except Exception as e:  # reported by the main thread
                failures.append(f"stack {index}: {e}")

        threads = [threading.Thread(target=work, args=(i, s)) for i, s in enumerate(both)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        assert not failures, failures
        (app_a, default_a), (app_b, default_b) = seen
        assert len({app_a, app_b, default_a, default_b}) == 4, seen
        for stack in both:
            stack.docker("rm", "-f", "one", "two")


def test_network_inspect_keys_containers_by_docker_id(stack):
    stack.docker_ok("network", "create", "keyed")
    try:
        cid = stack.docker_ok("run", "-d", "--name", "keyed-one", "--network", "keyed", IMAGE, "sleep", "300",
                              timeout=120).strip()
        containers = json.loads(stack.docker_ok("network", "inspect", "keyed"))[0]["Containers"]
        assert list(containers) == [cid]
        assert containers[cid]["Name"] == "keyed-one"
        # docker-py looks each key up as a container.
        assert [c.id for c in stack.sdk().networks.get("keyed").containers] == [cid]
    finally:
        stack.docker("rm", "-f", "keyed-one")
        stack.docker("network", "rm", "keyed")


def test_bridge_endpoint_is_the_default_network(stack):
    """docker-py's endpoint settings under "bridge" attach to the default network."""
    api = stack.sdk().api
    created = api.create_container(
        IMAGE, ["sleep", "300"], name="bridged",
        host_config=api.create_host_config(network_mode="bridge"),
        networking_config=api.create_networking_config({"bridge": api.create_endpoint_config()}))
    try:
        api.start(created["Id"])
        state = api.inspect_container(created["Id"])
        assert state["State"]["Running"], state["State"]
        assert list(state["NetworkSettings"]["Networks"]) == ["default"]
    finally:
        stack.docker("rm", "-f", "bridged")


def data_directory(stack):
    return os.path.join(stack.home, "Library", "Application Support", "com.apple.container")


def host_addresses():
    """The IPv4 addresses of this machine's interfaces."""
    out = subprocess.run(["ip", "-4", "-j", "addr", "show"], capture_output=True, text=True, check=True).stdout
    return {a["local"] for link in json.loads(out) for a in link.get("addr_info", [])}


def links_of(stack):
    """The host's links that the stack's host service made (marked with its owner name)."""
    owner = hashlib.sha256((os.path.realpath(data_directory(stack)) + "\0owner\0").encode()).hexdigest()[:8]
    out = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True, check=True).stdout
    return {link["ifname"] for link in json.loads(out) if link.get("ifalias") == "hostservice:" + owner}


def in_parallel(calls):
    """Runs each call on a thread of its own; gives their failures."""
    failures = []

    def run(call):
        try:
            call()
        except Exception as e:  # reported by the caller
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    return failures


def test_three_stacks_creating_networks_at_once():
    """Three users' stacks each make three networks at the same moment: nine distinct subnets,
    distinct from every default network, and each container reaches its gateway. A stopped
    stack's bridges go, also those of a daemon that was killed."""
    names = ("front", "back", "jobs")
    with contextlib.ExitStack() as stacks:
        three = [shared.DockerStack(*stacks.enter_context(new_stack())) for _ in range(3)]
        failures = in_parallel([lambda s=s, n=n: s.docker_ok("network", "create", n) for s in three for n in names])
        assert not failures, failures

        def ipam(stack, network):
            config = json.loads(stack.docker_ok("network", "inspect", network))[0]["IPAM"]["Config"][0]
            return config["Subnet"], config["Gateway"]

        made = {(i, n): ipam(s, n) for i, s in enumerate(three) for n in names}
        defaults = [ipam(s, "default") for s in three]
        subnets = [subnet for subnet, _ in list(made.values()) + defaults]
        assert len(set(subnets)) == 12, (made, defaults)

        failures = in_parallel([
            lambda s=three[i], n=n, g=gateway: s.docker_ok(
                "run", "--rm", "--network", n, IMAGE, "ping", "-c", "1", "-W", "2", g, timeout=120)
            for (i, n), (_, gateway) in made.items()])
        assert not failures, failures

        gateways = {gateway for (i, _), (_, gateway) in made.items() if i == 2} | {defaults[2][1]}
        assert all(len(links_of(s)) >= 4 for s in three)  # four bridges each
        # Stopped: its bridges go with it.
        three[0].host.stop()
        assert not links_of(three[0])
        # Killed: what it left goes once the stack is stopped (or another daemon sweeps it first).
        with open(os.path.join(data_directory(three[1]), "hostd.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        three[1].host.stop()
        assert not links_of(three[1])
        assert gateways <= host_addresses()


def test_stacks_start_beside_busy_ones():
    """Four stacks start at once while another creates, attaches and removes networks in a loop
    and a third, with networks and containers of its own, is killed: every start ends and
    succeeds, no wait for the machine-wide subnet lock outlasts what the daemons held it for, and
    nothing of any stack is left on the host once all are stopped. (How long they wait and hold
    it: bench/networks/subnet_lock.py.)"""
    if not os.path.exists(shared.program("hostservice-probe")):
        pytest.skip("hostservice-probe not built")
    starting, busy, failures, longest_hold = busy_stacks.side_by_side(
        shared.BIN_DIR, shared.fixture_image(), starting=4, busy=2, seconds=10, leftovers=4, report=print)
    assert not failures, failures
    for s in starting:
        assert s.start_error is None, s.start_error
        assert s.server_seconds is not None, "keelbridge never listened"
    waits = [w for s in starting + busy for w in s.waits]
    holds = [h for s in starting + busy for h in s.holds]
    assert waits, "no daemon logged a wait for the subnet lock"
    # A waiter waits while others hold the lock, plus at most one 10 ms pause between its tries
    # per hold; the killed daemon's last hold is in no log, and is at most the longest seen.
    bound = sum(holds) + 10 * len(holds) + longest_hold + 100
    assert max(waits) <= bound, (sorted(waits)[-5:], bound)


def test_the_host_service_raises_its_open_file_limit(stack):
    with open(os.path.join(data_directory(stack), "hostd.pid")) as f:
        pid = int(f.read())
    with open(f"/proc/{pid}/limits") as f:
        soft, hard = next(line.split()[3:5] for line in f if line.startswith("Max open files"))
    assert soft == hard, (soft, hard)
