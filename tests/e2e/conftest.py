"""Shared helpers of the end-to-end suites: a short temporary HOME, the host-service stand-in
and a keelbridge server on its Unix socket."""

import contextlib
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

BIN_DIR = os.environ.get("KB_BIN_DIR", "")
SOURCE_DIR = os.environ.get("KB_SOURCE_DIR", "")
FIXTURE_DIR = os.environ.get("KB_FIXTURE_DIR", "")
DOCKER = shutil.which("docker") or "/usr/bin/docker"


def program(name):
    return os.path.join(BIN_DIR, name)


def make_short_home():
    """A fresh HOME short enough for Unix socket paths (108 bytes)."""
    return tempfile.mkdtemp(prefix="kb", dir="/tmp")


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls `predicate` until it holds or `timeout` seconds have passed; gives its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def base_env(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["PATH"] = BIN_DIR + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["DOCKER_CONFIG"] = os.path.join(home, ".docker")
    # The stand-in's gateways relay DNS to the resolvers named here, never to the machine's own.
    env["HOSTSERVICE_RESOLV_CONF"] = resolver_file(home)
    # Nor do they touch the machine's packet filter or forwarding: NAT networks reach nothing
    # beyond the host (a suite that runs its stack in a network namespace of its own names nft).
    env["HOSTSERVICE_NFT"] = ""
    return env


def resolver_file(home):
    """The resolver file of the stand-in under `home` (missing: no resolver)."""
    return os.path.join(home, "resolv.conf")


UPSTREAM_ANSWER = "10.9.8.7"


class LoopbackUpstream:
    """Answers A queries for names under .test with `answer` (UPSTREAM_ANSWER) and everything else
    with NXDOMAIN, on 127.0.0.1 (or `bind`)."""

    def __init__(self, answer=UPSTREAM_ANSWER, bind=("127.0.0.1", 0)):
        self.answer = answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(bind)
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
                answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(self.answer)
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


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self.unix_path)
        self.sock = sock


class HostService:
    """The stand-in daemon, started with `container system start` under one HOME."""

    def __init__(self, home):
        self.home = home
        self.env = base_env(home)
        self.started = False

    @staticmethod
    def available():
        return os.path.exists(program("container")) and os.path.exists(program("hostd"))

    def command(self, start):
        """The command that starts the daemon (a subclass may run it elsewhere)."""
        return start

    def start(self, timeout=120):
        result = subprocess.run(self.command([program("container"), "system", "start", "--enable-kernel-install"]),
                                env=self.env, timeout=timeout, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"container system start failed ({result.returncode}): {result.stderr.strip()}")
        self.started = True

    def stop(self):
        if self.started:
            self.stop_unconditionally()
            self.started = False

    def stop_unconditionally(self):
        subprocess.run([program("container"), "system", "stop"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    """A running keelbridge; its standard output and error go to files in HOME."""

    def __init__(self, home, args=(), env=None, start_timeout=60, preexec_fn=None):
        self.home = home
        self.socket_path = os.path.join(home, ".keelbridge", "container.sock")
        self.env = base_env(home)
        if env:
            self.env.update(env)
        self.stdout_path = os.path.join(home, "keelbridge.out")
        self.stderr_path = os.path.join(home, "keelbridge.err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([program("keelbridge"), *args], env=self.env,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         preexec_fn=preexec_fn)
        self._wait_for_socket(start_timeout)

    def _wait_for_socket(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"keelbridge ended with {self.proc.returncode}: {self.output()}")
            if os.path.exists(self.socket_path) and (os.stat(self.socket_path).st_mode & 0o777) == 0o666:
                try:
                    self.request("GET", "/_ping")
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"keelbridge did not listen within {timeout}s: {self.output()}")

    def output(self):
        parts = []
        for p in (self.stdout_path, self.stderr_path):
            with open(p, "rb") as f:
                parts.append(f.read().decode(errors="replace"))
        return "\n".join(parts)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """Returns (status, headers, body bytes)."""
        conn = UnixHTTPConnection(self.socket_path, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def request_json(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        status, hdrs, raw = self.request(method, path, data, headers)
        return status, (json.loads(raw) if raw else None)

    def docker(self, *args, timeout=60, check=False):
        return subprocess.run([DOCKER, "--context", "keelbridge", *args], env=self.env, timeout=timeout,
                              capture_output=True, text=True, check=check)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def loop_device_of(image):
    """The loop device (e.g. "loop3") that `image` backs, or None."""
    for device in os.listdir("/sys/block"):
        backing = os.path.join("/sys/block", device, "loop", "backing_file")
        if os.path.exists(backing):
            with open(backing) as f:
                if f.read().strip() == image:
                    return device
    return None


def fixture_image():
    """The busybox OCI image archive of tests/fixtures, built once."""
    directory = FIXTURE_DIR or os.path.join("/tmp", "kb-fixtures")
    archive = os.path.join(directory, "busybox-oci.tar")
    if not os.path.exists(archive):
        os.makedirs(directory, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "fixtures", "make_busybox_image.py"),
                        directory, "--name", "busybox-oci", "--reference", "docker.io/library/busybox:latest"],
                       check=True, capture_output=True)
    return archive


@contextlib.contextmanager
def busybox_stack(server_env=None, host_class=None):
    """A host service (a `host_class`, HostService by default) with the busybox image and a
    keelbridge on it (with `server_env` added to its environment): yields (home, host, server)."""
    if not HostService.available():
        pytest.skip("host-service stand-in not built")
    home = make_short_home()
    host = (host_class or HostService)(home)
    host.start()
    server = None
    try:
        subprocess.run([program("container"), "image", "load", "--input", fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        server = Server(home, server_args(host), env=server_env)
        yield home, host, server
    finally:
        if server:
            server.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)


@contextlib.contextmanager
def small_disk_stack(size, fs_type="tmpfs"):
    """busybox_stack() on a small disk: HOME and the server's temporary directory lie on a tmpfs
    of `size` (a mount option such as "640m"), or on an XFS or btrfs (`fs_type`) of that size
    loop-mounted from a sparse file. Yields (mount, home, host, server)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    if not HostService.available():
        pytest.skip("host-service stand-in not built")
    mount = tempfile.mkdtemp(prefix="kbdisk", dir="/tmp")
    disk = None
    if fs_type == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", mount], check=True)
    else:
        if not shutil.which(f"mkfs.{fs_type}"):
            pytest.skip(f"mkfs.{fs_type} not installed")
        disk = mount + ".img"
        subprocess.run(["truncate", "-s", size.upper(), disk], check=True)
        subprocess.run([f"mkfs.{fs_type}", "-q", *(["-f"] if fs_type == "xfs" else []), disk], check=True,
                       capture_output=True)
        subprocess.run(["mount", "-o", "loop", disk, mount], check=True)
    home, tmp = os.path.join(mount, "h"), os.path.join(mount, "t")
    os.mkdir(home)
    os.mkdir(tmp)
    host = HostService(home)
    server = None
    try:
        host.start()
        subprocess.run([program("container"), "image", "load", "--input", fixture_image()], env=host.env,
                       check=True, capture_output=True, timeout=120)
        server = Server(home, server_args(host), env={"TMPDIR": tmp})
        yield mount, home, host, server
    finally:
        if server:
            containers = server.docker("ps", "-aq", timeout=60).stdout.split()
            if containers:
                server.docker("rm", "-f", "-v", *containers, timeout=60)
            volumes = server.docker("volume", "ls", "-q", timeout=60).stdout.split()
            if volumes:
                server.docker("volume", "rm", "-f", *volumes, timeout=60)
            server.stop()
        host.stop_unconditionally()
        # The containers' loop devices let go of their images once their mounts are gone.
        for _ in range(50):
            if subprocess.run(["umount", mount], capture_output=True).returncode == 0:
                break
            time.sleep(0.2)
        else:
            subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(mount, ignore_errors=True)
        if disk:
            os.remove(disk)


class DockerStack:
    """A server of busybox_stack() with the Docker CLI (DOCKER_HOST), docker-py and the host
    service's own tools."""

    def __init__(self, home, host, server):
        self.home = home
        self.host = host
        self.server = server
        self.env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)

    def docker(self, *args, timeout=60):
        return subprocess.run([DOCKER, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def docker_ok(self, *args, timeout=60):
        result = self.docker(*args, timeout=timeout)
        assert result.returncode == 0, f"docker {args}: {result.stdout} {result.stderr}"
        return result.stdout

    def tool(self, name, *args, check=True, timeout=60):
        result = subprocess.run([program(name), *args], env=self.server.env, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{name} {args}: {result.stdout} {result.stderr}")
        return result

    def probe(self, *args):
        """The JSON answer of hostservice-probe (the host service's client library)."""
        return json.loads(self.tool("hostservice-probe", *args).stdout.strip().splitlines()[-1])

    def sdk(self):
        import docker
        return docker.DockerClient(base_url="unix://" + self.server.socket_path, version="auto", timeout=60)


def server_args(host_service):
    """Without the stand-in daemon the server skips the host-service checks."""
    return [] if host_service is not None and host_service.started else [
        "--no-auto-start", "--no-check-compatibility"]


@pytest.fixture
def kb_home():
    home = make_short_home()
    yield home
    shutil.rmtree(home, ignore_errors=True)


def _start_host_service(home):
    if not HostService.available():
        return None
    service = HostService(home)
    service.start()
    return service


@pytest.fixture
def host_service(kb_home):
    service = _start_host_service(kb_home)
    yield service
    if service:
        service.stop()


@pytest.fixture
def keelbridge(kb_home, host_service):
    """A keelbridge server in a fresh HOME, stopped after the test."""
    server = Server(kb_home, server_args(host_service))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def shared_keelbridge():
    """One keelbridge server for a whole module of read-only tests."""
    home = make_short_home()
    service = _start_host_service(home)
    server = Server(home, server_args(service))
    yield server
    server.stop()
    if service:
        service.stop()
    shutil.rmtree(home, ignore_errors=True)
