"""Containers of NAT networks reach beyond the host; host-only networks reach nothing beyond it.

The stack (the stand-in and keelbridge) runs in a network namespace of its own, "host", whose
default route leads to a second one, "outside", serving HTTP and DNS; a third, "stray", routes
through "host" to "outside" as another machine on the host's network would. The machine's own
firewall and forwarding are never touched: every rule and sysctl lives in those namespaces."""

import contextlib
import ctypes
import http.server
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

NFT = shutil.which("nft") or "/usr/sbin/nft"
IPTABLES = shutil.which("iptables-nft") or "/usr/sbin/iptables-nft"
HOST_ADDRESS, OUTSIDE_ADDRESS = "10.253.0.1", "10.253.0.2"
STRAY_GATEWAY, STRAY_ADDRESS = "10.254.0.1", "10.254.0.2"
PORT = 8080
IMAGE = "busybox"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists(NFT) or not shutil.which("nsenter"),
                                reason="needs root, nft and nsenter")

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def _setns(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


@contextlib.contextmanager
def inside(ns):
    """This thread in the network namespace `ns`; sockets made meanwhile stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _setns(f"/run/netns/{ns}")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)


def sh(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"{args}: {result.stdout} {result.stderr}")
    return result.stdout


def in_ns(ns, *args, check=True):
    return sh("ip", "netns", "exec", ns, *args, check=check)


class Token(http.server.BaseHTTPRequestHandler):
    """Answers every GET with the server's token and keeps the peer's address."""
    token = ""
    peers = []

    def do_GET(self):
        self.peers.append(self.client_address[0])
        body = (self.token + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Topology:
    """The three namespaces, the outside's HTTP and DNS servers, and forwarding off in "host"."""

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.host, self.outside, self.stray = f"kbnat{tag}h", f"kbnat{tag}o", f"kbnat{tag}s"
        self.token = "outside-" + uuid.uuid4().hex[:10]
        self.servers = []

    def __enter__(self):
        for ns in (self.host, self.outside, self.stray):
            sh("ip", "netns", "add", ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
        tag = self.host[5:11]
        sh("ip", "link", "add", f"kbu{tag}", "netns", self.host, "type", "veth", "peer", "name", f"kbo{tag}",
           "netns", self.outside)
        sh("ip", "link", "add", f"kbs{tag}", "netns", self.host, "type", "veth", "peer", "name", f"kbt{tag}",
           "netns", self.stray)
        for ns, dev, address in ((self.host, f"kbu{tag}", HOST_ADDRESS), (self.outside, f"kbo{tag}", OUTSIDE_ADDRESS),
                                 (self.host, f"kbs{tag}", STRAY_GATEWAY), (self.stray, f"kbt{tag}", STRAY_ADDRESS)):
            in_ns(ns, "ip", "addr", "add", address + "/24", "dev", dev)
            in_ns(ns, "ip", "link", "set", dev, "up")
        in_ns(self.host, "ip", "route", "add", "default", "via", OUTSIDE_ADDRESS)
        in_ns(self.stray, "ip", "route", "add", "default", "via", STRAY_GATEWAY)
        # The outside would answer the stray namespace, were the host to forward for it.
        in_ns(self.outside, "ip", "route", "add", "10.254.0.0/24", "via", HOST_ADDRESS)
        in_ns(self.host, "sysctl", "-qw", "net.ipv4.ip_forward=0")
        handler = type("Outside", (Token,), {"token": self.token, "peers": []})
        self.peers = handler.peers
        with inside(self.outside):
            http_server = http.server.ThreadingHTTPServer((OUTSIDE_ADDRESS, PORT), handler)
            self.dns = shared.LoopbackUpstream(answer=OUTSIDE_ADDRESS, bind=(OUTSIDE_ADDRESS, 53))
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
        self.servers.append(http_server)
        return self

    def __exit__(self, *exc):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        self.dns.close()
        for ns in (self.host, self.outside, self.stray):
            sh("ip", "netns", "del", ns, check=False)


class NamespacedHost(shared.HostService):
    """The stand-in started in the topology's "host" namespace, with nft."""

    ns = ""

    def __init__(self, home):
        super().__init__(home)
        self.env["HOSTSERVICE_NFT"] = NFT

    def command(self, start):
        return ["nsenter", f"--net=/run/netns/{self.ns}", *start]

    def stop_unconditionally(self):
        subprocess.run(self.command([shared.program("container"), "system", "stop"]), env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def data(self):
        return os.path.join(self.home, "Library", "Application Support", "com.apple.container")

    def log(self):
        with open(os.path.join(self.data(), "hostd.log"), errors="replace") as f:
            return f.read()

    def kill(self):
        with open(os.path.join(self.data(), "hostd.pid")) as f:
            pid = int(f.read().split()[0])
        os.kill(pid, signal.SIGKILL)
        assert shared.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10)


@pytest.fixture(scope="module")
def topology():
    if not shared.HostService.available():
        pytest.skip("host-service stand-in not built")
    with Topology() as t:
        yield t


@pytest.fixture(scope="module")
def stack(topology):
    home = shared.make_short_home()
    with open(shared.resolver_file(home), "w") as f:
        f.write(f"nameserver {OUTSIDE_ADDRESS}\n")
    host_class = type("Host", (NamespacedHost,), {"ns": topology.host})
    host = host_class(home)
    server = None
    try:
        host.start()
        subprocess.run([shared.program("container"), "image", "load", "--input", shared.fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        server = shared.Server(home, shared.server_args(host),
                               env={"HOSTSERVICE_NFT": NFT, "KEELBRIDGE_DNS_PORT": str(shared.free_udp_port())},
                               preexec_fn=lambda: _setns(f"/run/netns/{topology.host}"))
        yield shared.DockerStack(home, host, server)
    finally:
        if server:
            server.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)


def fetch(stack, *run_options, url=f"http://{OUTSIDE_ADDRESS}:{PORT}/", timeout=120):
    """wget of `url` in a new container: (exit status, output)."""
    # The shell stays: a signal of timeout's would not end a wget that is the namespace's init.
    result = stack.docker("run", "--rm", *run_options, IMAGE, "sh", "-c", f"timeout 8 wget -q -O - {url} 2>&1; exit $?",
                          timeout=timeout)
    return result.returncode, (result.stdout + result.stderr).strip()


def table_of(stack, topology):
    """Our table's text in the host namespace ("" when there is none)."""
    listing = in_ns(topology.host, NFT, "list", "tables")
    tables = [line.split()[-1] for line in listing.splitlines() if line.startswith("table ip hostservice-")
              and line.split()[-1] != "hostservice-forwarding"]
    assert len(tables) <= 1, listing
    return in_ns(topology.host, NFT, "list", "table", "ip", tables[0]) if tables else ""


def bridge_of(stack, topology, network):
    """The host bridge of `network`: the one holding its gateway address."""
    gateway = json.loads(stack.docker_ok("network", "inspect", network))[0]["IPAM"]["Config"][0]["Gateway"]
    for link in json.loads(in_ns(topology.host, "ip", "-j", "-4", "addr", "show")):
        if any(a.get("local") == gateway for a in link.get("addr_info", [])):
            return link["ifname"]
    raise AssertionError(f"no bridge holds {gateway}")


def test_containers_of_nat_networks_reach_beyond_the_host_as_the_host(stack, topology):
    stack.docker_ok("network", "create", "reaching")
    for options in ((), ("--network", "reaching")):
        del topology.peers[:]
        status, out = fetch(stack, *options)
        assert (status, out) == (0, topology.token), options
        assert topology.peers == [HOST_ADDRESS], options  # masqueraded to the host's address
    # ICMP echo and UDP (straight to the outside's DNS) go out too.
    script = (f"ping -c 1 -W 5 {OUTSIDE_ADDRESS} >/dev/null && echo ping-ok; "
              f"nslookup files.outside.test {OUTSIDE_ADDRESS} | grep -q {OUTSIDE_ADDRESS} && echo udp-ok; ip route")
    out = stack.docker_ok("run", "--rm", "--network", "reaching", IMAGE, "sh", "-c", script, timeout=120)
    lines = out.split("\n")
    assert lines[:2] == ["ping-ok", "udp-ok"], out
    assert any(line.startswith("default via ") for line in lines[2:]), out
    # A name beyond the host resolves through the gateway's DNS and is reached.
    script = (f"nslookup files.outside.test | grep -q {OUTSIDE_ADDRESS} && echo name-ok; "
              f"timeout 8 wget -q -O - http://files.outside.test:{PORT}/")
    out = stack.docker_ok("run", "--rm", IMAGE, "sh", "-c", script, timeout=120)
    assert out.split() == ["name-ok", topology.token], out
    # The host had forwarding off: the stand-in switched it on, under its guard.
    assert in_ns(topology.host, "sysctl", "-n", "net.ipv4.ip_forward").strip() == "1"


def test_a_run_step_fetches_from_beyond_the_host(stack, topology):
    if not os.path.exists(os.path.join(shared.BIN_DIR, "builder-image.tar")):
        pytest.skip("builder image not built")
    context = os.path.join(stack.home, "ctx-nat")
    os.makedirs(context, exist_ok=True)
    with open(os.path.join(context, "Dockerfile"), "w") as f:
        f.write(f"FROM busybox\nRUN timeout 20 wget -q -O /fetched.txt http://{OUTSIDE_ADDRESS}:{PORT}/\n")
    del topology.peers[:]
    result = subprocess.run(["docker", "build", "--no-cache", "-t", "fetched:1", context],
                            env=dict(stack.env, DOCKER_BUILDKIT="0"), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert topology.peers == [HOST_ADDRESS]
    assert stack.docker_ok("run", "--rm", "fetched:1", "cat", "/fetched.txt", timeout=120).strip() == topology.token


def test_a_host_only_network_reaches_nothing_beyond(stack, topology):
    stack.docker_ok("network", "create", "--internal", "hidden")
    status, out = fetch(stack, "--network", "hidden")
    assert status != 0 and "Network is unreachable" in out, out
    out = stack.docker_ok("run", "--rm", "--network", "hidden", IMAGE, "sh", "-c",
                          "ip route; nslookup files.outside.test >/dev/null 2>&1 || echo unresolved", timeout=120)
    assert "default" not in out and "unresolved" in out, out


def test_networks_are_isolated_from_each_other_and_published_ports_work(stack, topology):
    stack.docker_ok("network", "create", "left")
    stack.docker_ok("network", "create", "right")
    stack.docker_ok("run", "-d", "--name", "served", "--network", "left", "-p", "18080:80", IMAGE,
                    "httpd", "-f", "-p", "80", "-h", "/etc")
    try:
        address = json.loads(stack.docker_ok("inspect", "served"))[0]["NetworkSettings"]["Networks"]["left"]["IPAddress"]
        url = f"http://{address}/hostname"
        assert shared.wait_until(lambda: fetch(stack, "--network", "left", url=url)[0] == 0, timeout=20)
        for other in ("right", "default"):
            status, out = fetch(stack, "--network", other, url=url)
            assert status != 0, (other, out)

        def get(ns, host):
            with inside(ns):
                sock = socket.create_connection((host, 18080), timeout=5)
            with sock:
                sock.sendall(b"GET /hostname HTTP/1.0\r\n\r\n")
                return sock.recv(4096)

        assert b"200 OK" in get(topology.host, "127.0.0.1")
        assert b"200 OK" in get(topology.outside, HOST_ADDRESS)
    finally:
        stack.docker("rm", "-f", "served")


def test_the_host_forwards_nothing_else_when_forwarding_was_off(stack, topology):
    with inside(topology.stray):
        with pytest.raises(OSError):
            socket.create_connection((OUTSIDE_ADDRESS, PORT), timeout=3).close()
    assert "hostservice-forwarding" in in_ns(topology.host, NFT, "list", "tables")


def test_rules_come_back_after_a_restart_and_a_kill_and_go_with_their_network(stack, topology):
    stack.docker_ok("network", "create", "passing")
    passing = bridge_of(stack, topology, "passing")
    before = table_of(stack, topology)
    assert passing in before
    stack.docker_ok("network", "rm", "passing")
    assert passing not in table_of(stack, topology)
    before = table_of(stack, topology)

    # A stop takes the rules away and forwarding off again, as it was; a start makes them again.
    stack.host.stop_unconditionally()
    assert table_of(stack, topology) == ""
    assert in_ns(topology.host, "sysctl", "-n", "net.ipv4.ip_forward").strip() == "0"
    assert "hostservice-forwarding" not in in_ns(topology.host, NFT, "list", "tables")
    stack.host.start()
    assert table_of(stack, topology) == before
    assert fetch(stack) == (0, topology.token)

    # A killed daemon leaves them; the next start makes exactly those of the networks there are,
    # also when a reboot took them and forwarding with them.
    for reboot in (False, True):
        stack.host.kill()
        if reboot:
            in_ns(topology.host, NFT, "flush", "ruleset")
            in_ns(topology.host, "sysctl", "-qw", "net.ipv4.ip_forward=0")
        stack.host.start()
        assert table_of(stack, topology) == before, reboot
        assert "hostservice-forwarding" in in_ns(topology.host, NFT, "list", "tables"), reboot
        assert fetch(stack) == (0, topology.token), reboot


def test_a_forward_policy_of_drop_still_forwards_the_networks_traffic(stack, topology):
    if not os.path.exists(IPTABLES):
        pytest.skip("iptables-nft not installed")
    in_ns(topology.host, IPTABLES, "-P", "FORWARD", "DROP")
    try:
        stack.host.stop_unconditionally()
        stack.host.start()
        assert "policy DROP" in stack.host.log()
        assert fetch(stack) == (0, topology.token)
        assert fetch(stack, "--network", "reaching") == (0, topology.token)
        listed = in_ns(topology.host, IPTABLES, "-S", "FORWARD")
        assert "hostservice:" in listed, listed
    finally:
        in_ns(topology.host, IPTABLES, "-P", "FORWARD", "ACCEPT")


def test_without_a_packet_filter_containers_run_host_only_style():
    # The machine's own namespace, with no nft named: nothing of its packet filter is touched.
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        assert "default" not in stack.docker_ok("run", "--rm", IMAGE, "ip", "route", timeout=120)
        with open(os.path.join(home, "Library", "Application Support", "com.apple.container", "hostd.log")) as f:
            assert "NAT networks reach nothing beyond the host: no nft program is named" in f.read()
