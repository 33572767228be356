"""docker create and docker-py's create against keelbridge on the host-service stand-in: each
setting is checked in the configuration the host service stores, through its client library."""

import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


class Stack(shared.DockerStack):
    def create(self, *args):
        return self.docker_ok("create", *args).strip()

    def configuration(self, name):
        return self.probe("get", "--id", name)["configuration"]


@pytest.fixture(scope="module")
def stack():
    if not shared.HostService.available() or not os.path.exists(shared.program("hostservice-probe")):
        pytest.skip("host-service stand-in not built")
    with shared.busybox_stack() as (home, host, server):
        yield Stack(home, host, server)


def mounts_by_destination(config):
    return {m["destination"]: m for m in config["mounts"]}


def test_cli_flags_reach_the_host_configuration(stack, tmp_path):
    bind_dir = tmp_path / "bind"
    env_file = tmp_path / "env"
    env_file.write_text("FROM_FILE=1\n# comment\n")
    stack.probe("network-create", "--id", "appnet")
    cid = stack.create(
        "--name", "flags", "-e", "A=1", "--env-file", str(env_file), "-l", "My_Label=x", "-l", "team=core",
        "-p", "18080:80", "-p", "127.0.0.1:18443:443/tcp", "-p", "18500-18501:9000-9001", "-p", "5353:53/udp",
        "-v", "flagvol:/named", "-v", "/anon", "-v", f"{bind_dir}:/bound:ro",
        "--mount", "type=volume,source=mountvol,target=/mounted", "--mount", f"type=bind,source={tmp_path},target=/m2",
        "--tmpfs", "/scratch:size=1m", "--network", "appnet", "--network-alias", "api", "--dns", "1.1.1.1",
        "--dns-search", "example.test", "--add-host", "db:10.0.0.5", "--hostname", "myhost", "-w", "/work",
        "-u", "1000:1000", "--entrypoint", "/bin/sh", "--restart", "on-failure:3", "--health-cmd", "true",
        "--cpus", "1.5", "-m", "256m", "--read-only", "--init", "--sysctl", "net.core.somaxconn=1024",
        "--shm-size", "128m", "--cap-add", "NET_ADMIN", "--cap-drop", "MKNOD", "--stop-signal", "SIGUSR1",
        "busybox", "-c", "sleep 100")
    assert len(cid) == 64
    c = stack.configuration("flags")
    p = c["initProcess"]
    assert p["executable"] == "/bin/sh" and p["arguments"] == ["-c", "sleep 100"]
    assert "A=1" in p["environment"] and "FROM_FILE=1" in p["environment"]
    assert p["workingDirectory"] == "/work"
    assert json.dumps(p["user"]).find("1000:1000") >= 0
    labels = c["labels"]
    assert labels["my-label"] == "x" and json.loads(labels["keelbridge.label-original-keys"]) == {"my-label": "My_Label"}
    assert labels["team"] == "core"
    assert json.loads(labels["keelbridge.restart-policy"]) == {"Name": "on-failure", "MaximumRetryCount": 3}
    assert json.loads(labels["keelbridge.healthcheck"])["Test"] == ["CMD-SHELL", "true"]
    assert labels["keelbridge.dns.names"] == "api"
    assert json.loads(labels["keelbridge.port-bindings"])["80/tcp"] == [{"HostIp": "", "HostPort": "18080"}]
    ports = sorted((q["hostAddress"], q["hostPort"], q["containerPort"], q["proto"]) for q in c["publishedPorts"])
    assert ports == [("0.0.0.0", 5353, 53, "udp"), ("0.0.0.0", 18080, 80, "tcp"), ("0.0.0.0", 18500, 9000, "tcp"),
                     ("0.0.0.0", 18501, 9001, "tcp"), ("127.0.0.1", 18443, 443, "tcp")]
    mounts = mounts_by_destination(c)
    assert mounts["/named"]["type"] == "volume" and mounts["/named"]["name"] == "flagvol"
    assert mounts["/mounted"]["name"] == "mountvol"
    assert mounts["/anon"]["type"] == "volume" and json.loads(labels["keelbridge.anonymous-volumes"]) == [
        mounts["/anon"]["name"]]
    assert mounts["/bound"]["source"] == str(bind_dir) and mounts["/bound"]["options"] == ["ro"]
    assert bind_dir.is_dir()  # a missing bind source directory is made
    assert mounts["/m2"]["type"] == "virtiofs"
    assert mounts["/scratch"]["type"] == "tmpfs" and mounts["/scratch"]["options"] == ["size=1m"]
    assert mounts["/etc/hosts"]["type"] == "virtiofs"
    with open(mounts["/etc/hosts"]["source"]) as hosts:
        assert "10.0.0.5\tdb" in hosts.read()
    assert [n["network"] for n in c["networks"]] == ["appnet"]
    assert c["networks"][0]["options"]["hostname"] == "myhost"
    # Without a configured upstream, the forwarder of the named network replaces the requested name servers.
    forwarder = stack.probe("get", "--id", "keelbridge-dns-appnet")["networks"][0]["ipv4Address"].split("/")[0]
    assert c["dns"]["nameservers"] == [forwarder] and c["dns"]["searchDomains"] == ["example.test"]
    assert c["resources"] == {"cpus": 1, "memoryInBytes": 256 << 20, "nanoCpus": 1500000000,
                              "memoryLimitInBytes": 256 << 20}
    assert c["readOnly"] and c["useInit"]
    assert c["sysctls"] == {"net.core.somaxconn": "1024"}
    assert c["shmSize"] == 128 << 20
    assert c["capAdd"] == ["CAP_NET_ADMIN"] and c["capDrop"] == ["CAP_MKNOD"]
    assert c["stopSignal"] == "SIGUSR1"


def test_bare_env_names_are_not_filled_from_the_server(stack):
    # The CLI resolves a bare -e name itself; a bare name in the body is dropped.
    status, body = stack.server.request_json("POST", "/containers/create?name=bare",
                                             {"Image": "busybox", "Cmd": ["true"], "Env": ["HOME", "PATH", "X=1"]})
    assert status == 201, body
    env = stack.configuration("bare")["initProcess"]["environment"]
    assert "X=1" in env and not any(e.startswith("HOME=") for e in env)


@pytest.mark.parametrize("body,status,message", [
    ({"Image": "nosuchimage"}, 404, "No such image: nosuchimage"),
    ({"Image": "busybox", "Labels": {"keelbridge.label-original-keys": "{}"}}, 400,
     "Label key 'keelbridge.label-original-keys' is reserved for internal use"),
    ({"Image": "busybox", "HostConfig": {"Mounts": [{"Type": "bind", "Source": "/tmp,source=/etc", "Target": "/a"}]}},
     400, "invalid mount config: source '/tmp,source=/etc' must not contain ','"),
    ({"Image": "busybox", "HostConfig": {"NanoCpus": 10**15}}, 400, None),
    ({"Image": "busybox", "HostConfig": {"Memory": 2**70}}, 400, "Invalid JSON request body"),
    # Mount texts the host library cannot read are the client's mistake.
    ({"Image": "busybox", "HostConfig": {"Mounts": [{"Type": "weird", "Source": "/tmp", "Target": "/x"}]}},
     400, "Invalid mount declaration: unsupported mount type 'weird'"),
    ({"Image": "busybox", "HostConfig": {"Binds": [":::"]}}, 400,
     "Invalid volume declaration: invalid volume specification: :::"),
    ({"Image": "busybox", "HostConfig": {"Binds": ["../../x:/x"]}}, 400,
     "Invalid volume declaration: invalid volume name '../../x': must match [a-zA-Z0-9][a-zA-Z0-9_.-]+"),
    ({"Image": "busybox", "HostConfig": {"Mounts": [{"Type": "volume", "Source": "v1", "Target": "rel"}]}}, 400,
     "Invalid volume declaration: invalid mount destination 'rel' in v1:rel: path must be absolute"),
])
def test_refusals(stack, body, status, message):
    got, reply = stack.server.request_json("POST", "/containers/create", body)
    assert got == status, reply
    if message:
        assert reply["message"] == message


@pytest.mark.parametrize("method,path,body,message", [
    ("POST", "/volumes/create", {"Name": "../../x"}, "invalid volume name '../../x': must match [a-zA-Z0-9][a-zA-Z0-9_.-]+"),
    ("POST", "/volumes/create", {"Name": "fine", "Driver": "bogus"}, "volume driver 'bogus' is not supported"),
    ("POST", "/images/busybox/tag?repo=UPPER", None, "invalid reference format: repository name (UPPER) must be lowercase"),
])
def test_names_the_host_service_refuses_are_answered_400(stack, method, path, body, message):
    got, reply = stack.server.request_json(method, path, body)
    assert (got, reply["message"]) == (400, message)


VOLUME_NAME_REFUSAL = ('create {0}: "{0}" includes invalid characters for a local volume name, only '
                       '"[a-zA-Z0-9][a-zA-Z0-9_.-]" are allowed. If you intended to pass a host directory, use '
                       'absolute path')


def test_volume_mounts_of_paths_and_ports_without_a_network_are_refused(stack, tmp_path):
    # A volume mount's source climbing out to a host folder is no volume name: nothing of the
    # host is mounted (the CLI hands the path on made absolute).
    host_folder = tmp_path / "data"
    host_folder.mkdir()
    (host_folder / "secret").write_text("s\n")
    climb = os.path.relpath(host_folder, "/")
    source = "../" * 12 + climb
    run = stack.docker("run", "--rm", "--mount", f"type=volume,src={source},dst=/x", "busybox", "ls", "/x")
    assert run.returncode == 125 and "secret" not in run.stdout, run.stdout
    assert VOLUME_NAME_REFUSAL.format(host_folder) in run.stderr, run.stderr
    for name in ("/srv/data", "../x"):
        status, reply = stack.server.request_json("POST", "/containers/create", {
            "Image": "busybox", "HostConfig": {"Mounts": [{"Type": "volume", "Source": name, "Target": "/x"}]}})
        assert (status, reply["message"]) == (400, VOLUME_NAME_REFUSAL.format(name))

    # Without a network nothing could reach a published port.
    refused = stack.docker("create", "--network", "none", "-p", "18088:80", "busybox", "true")
    assert refused.returncode != 0
    assert "conflicting options: port publishing and the container type network mode" in refused.stderr
    status, reply = stack.server.request_json("POST", "/containers/create?name=nonet", {
        "Image": "busybox", "NetworkDisabled": True, "Cmd": ["true"]})
    assert status == 201 and reply["Warnings"] == [], reply
    assert stack.configuration("nonet")["networks"] == []
    status, reply = stack.server.request_json("POST", "/containers/create", {
        "Image": "busybox", "NetworkDisabled": True, "HostConfig": {"PortBindings": {"80/tcp": [{"HostPort": "18089"}]}}})
    assert (status, reply["message"]) == (400, "conflicting options: port publishing and the container type network mode")


def test_cli_errors(stack):
    missing = stack.docker("create", "--pull", "never", "nosuchimage")
    assert missing.returncode != 0 and "No such image: nosuchimage" in missing.stderr
    stack.create("--name", "taken", "busybox", "true")
    again = stack.docker("create", "--name", "taken", "busybox", "true")
    assert again.returncode != 0
    assert 'Conflict. The container name "/taken" is already in use by container' in again.stderr


def test_docker_py_create(stack):
    api = stack.sdk().api
    created = api.create_container(
        "busybox", ["sleep", "5"], name="pycreate", environment={"MODE": "py"}, labels={"com.example": "1"},
        ports=[80], host_config=api.create_host_config(port_bindings={80: ("127.0.0.1", 18090)},
                                                       binds={"pyvol": {"bind": "/data", "mode": "rw"}},
                                                       restart_policy={"Name": "always"}, mem_limit="64m"))
    assert len(created["Id"]) == 64 and created["Warnings"] == []
    c = stack.configuration("pycreate")
    assert "MODE=py" in c["initProcess"]["environment"]
    assert c["labels"]["com.example"] == "1"
    assert [(q["hostAddress"], q["hostPort"], q["containerPort"]) for q in c["publishedPorts"]] == [
        ("127.0.0.1", 18090, 80)]
    assert mounts_by_destination(c)["/data"]["name"] == "pyvol"
    assert c["resources"]["memoryInBytes"] == 64 << 20
    assert json.loads(c["labels"]["keelbridge.restart-policy"])["Name"] == "always"


def test_docker_inspect_shows_the_create_settings(stack):
    stack.create("--name", "insp", "-e", "A=1", "-l", "team=core", "-p", "18180:80", "-v", "inspvol:/data",
                 "-w", "/work", "-u", "1000", "--entrypoint", "/bin/sh", "--restart", "on-failure:3",
                 "--health-cmd", "true", "--stop-signal", "SIGUSR1", "busybox", "-c", "sleep 1")
    result = stack.docker("inspect", "insp")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)[0]
    config = info["Config"]
    assert "A=1" in config["Env"]
    assert config["Entrypoint"] == ["/bin/sh"] and config["Cmd"] == ["-c", "sleep 1"]
    assert config["WorkingDir"] == "/work" and config["User"] == "1000"
    assert config["Healthcheck"]["Test"] == ["CMD-SHELL", "true"]
    assert config["StopSignal"] == "SIGUSR1"
    assert config["Labels"]["team"] == "core"
    assert info["HostConfig"]["RestartPolicy"] == {"Name": "on-failure", "MaximumRetryCount": 3}
    assert info["HostConfig"]["PortBindings"] == {"80/tcp": [{"HostIp": "", "HostPort": "18180"}]}
    assert any(m["Name"] == "inspvol" and m["Destination"] == "/data" for m in info["Mounts"])


def test_docker_run_makes_the_settings_real(stack, tmp_path):
    (tmp_path / "f").write_text("hello\n")
    os.chmod(tmp_path, 0o755)  # the process runs as user 1000
    script = ("echo A=$A; pwd; id -u; hostname; grep -E 'db|host.docker.internal' /etc/hosts; cat /b/f; "
              "touch /x 2>/dev/null || echo readonly; cat /proc/sys/net/core/somaxconn; "
              "df -k /dev/shm | tail -1; mount | grep -q ' /data type ext4' && echo volume; "
              "mount | grep -c ' /scr type tmpfs'")
    result = stack.docker("run", "--rm", "-e", "A=1", "-w", "/tmp", "-u", "1000", "--hostname", "myhost",
                          "--add-host", "db:10.0.0.5", "-v", f"{tmp_path}:/b:ro", "--read-only",
                          "--sysctl", "net.core.somaxconn=1024", "--shm-size", "128m",
                          "--mount", "type=volume,source=runvol,target=/data", "--tmpfs", "/scr",
                          "busybox", "sh", "-c", script, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:4] == ["A=1", "/tmp", "1000", "myhost"]
    out = result.stdout
    assert "10.0.0.5\tdb" in out and "host.docker.internal" in out
    assert "hello" in lines, out
    assert "readonly" in lines and "1024" in lines and "volume" in lines, out
    assert any(line.split()[1:2] == ["131072"] for line in lines if line.startswith("shm"))
    assert lines[-1] == "1"


def test_docker_py_run(stack):
    client = stack.sdk()
    output = client.containers.run("busybox", ["sh", "-c", "echo $MODE"], environment={"MODE": "py"}, remove=True)
    assert output.strip() == b"py"


def test_anonymous_volumes_go_with_their_container(stack):
    volumes = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "volumes")
    stack.create("--name", "anonrm", "-v", "/anon", "-v", "keptvol:/k", "busybox", "true")
    anonymous = json.loads(stack.configuration("anonrm")["labels"]["keelbridge.anonymous-volumes"])
    assert len(anonymous) == 1 and os.path.isdir(os.path.join(volumes, anonymous[0]))
    stack.docker_ok("rm", "-v", "anonrm")
    assert not os.path.exists(os.path.join(volumes, anonymous[0]))
    assert os.path.isdir(os.path.join(volumes, "keptvol"))
    before = set(os.listdir(volumes))
    stack.docker_ok("run", "--rm", "-v", "/gone", "busybox", "true", timeout=120)
    deadline = time.monotonic() + 15  # the run's clean-up follows its exit
    while set(os.listdir(volumes)) != before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert set(os.listdir(volumes)) == before


def test_labels_of_an_inspected_container_create_again(stack):
    # docker-py's clone pattern: the inspected labels (the server's own among them) go back in.
    client = stack.sdk()
    old = client.containers.create("busybox", ["true"], name="clone-src", labels={"team": "a"},
                                   restart_policy={"Name": "on-failure", "MaximumRetryCount": 2})
    assert "keelbridge.creation-timestamp" in old.labels
    forged = dict(old.labels, **{"keelbridge.id-seed": "clone-src", "keelbridge.role": "dns"})
    copy = client.containers.create("busybox", ["true"], name="clone-dst", labels=forged)
    assert copy.id != old.id
    stored = stack.configuration("clone-dst")["labels"]
    assert stored["team"] == "a"
    assert "keelbridge.id-seed" not in stored and "keelbridge.role" not in stored
    # The server's labels are its own: no restart policy was asked for this time.
    assert "keelbridge.restart-policy" not in stored
    assert stored["keelbridge.creation-timestamp"] != old.labels["keelbridge.creation-timestamp"]
    # The CLI with the same labels, one --label each.
    args = [a for key, value in old.labels.items() for a in ("--label", f"{key}={value}")]
    stack.create("--name", "clone-cli", *args, "busybox", "true")
    assert stack.configuration("clone-cli")["labels"]["team"] == "a"
    stack.docker_ok("rm", "clone-src", "clone-dst", "clone-cli")


def online(kind):
    with open(f"/sys/devices/system/{kind}/online") as f:
        return f.read().strip()


PROCESSORS = os.sysconf("SC_NPROCESSORS_ONLN")

# Settings refused at create with Docker Engine's reason, before anything is made on the host.
REFUSED = [
    (["-m", "1m"], "Minimum memory limit allowed is 6MB"),
    (["-m", "64m", "--memory-swap", "32m"], "Minimum memoryswap limit should be larger than memory limit, see usage"),
    (["--memory-swap", "64m"], "You should always set the Memory limit when using Memoryswap limit, see usage"),
    (["-m", "64m", "--memory-reservation", "128m"],
     "Minimum memory limit can not be less than memory reservation limit, see usage"),
    (["--cpuset-cpus", "999"], f"Requested CPUs are not available - requested 999, available: {online('cpu')}"),
    (["--cpuset-mems", "999"],
     "Requested memory nodes are not available - requested 999, available: "
     + (online("node") if os.path.exists("/sys/devices/system/node/online") else "0")),
    (["--cpuset-cpus", "abc"], "Invalid value abc for cpuset cpus: invalid format: abc"),
    (["--cpus", "999"], f"Range of CPUs is from 0.01 to {PROCESSORS}.00, as there are only {PROCESSORS} CPUs available"),
]

# Settings that are not carried out: created, with the warning the CLI prints.
WARNED = [
    (["--ulimit", "nofile=10:20"], "This server does not support ulimits. Ulimits discarded: nofile=10:20."),
    (["--security-opt", "no-new-privileges"],
     "This server does not support security options: no-new-privileges. Security options discarded."),
    (["--oom-kill-disable"], "This server does not support OomKillDisable. OomKillDisable discarded."),
    (["--cpu-shares", "512"], "This server does not support CPU shares. Shares discarded."),
    (["--ipc", "host"],
     "This server does not support IPC mode 'host': the container has an IPC namespace of its own. IpcMode discarded."),
    (["--pid", "host"],
     "This server does not support PID mode 'host': the container has a PID namespace of its own. PidMode discarded."),
    (["--network", "host"],
     "network_mode 'host' is not supported by Apple Container — remapping to 'default'"),
    (["--blkio-weight", "5"], "This server does not support Block I/O weight. Weight discarded."),
    (["--device", "/dev/null:/dev/xnull"],
     "This server does not support adding devices. Devices discarded: /dev/null:/dev/xnull."),
    (["--device-cgroup-rule", "c 1:3 rwm"],
     "This server does not support device cgroup rules. Rules discarded: c 1:3 rwm."),
    (["--gpus", "all"], "This server does not support device requests (GPUs). Device requests discarded."),
    (["--mac-address", "02:42:ac:11:00:02"],
     "This server does not support these network endpoint settings: default MacAddress. Settings discarded."),
    (["--annotation", "a=b"], "This server does not support annotations. Annotations discarded."),
    (["--security-opt", "systempaths=unconfined"],
     ["This server does not support changing the masked paths. MaskedPaths discarded.",
      "This server does not support changing the read-only paths. ReadonlyPaths discarded."]),
]

# Settings that are carried out (or come to the default): created without a word.
QUIET = [[], ["-m", "6m"], ["-m", "64m", "--memory-swap", "64m"], ["-m", "64m", "--memory-swap", "-1"],
         ["--ipc", "private"], ["--init"], ["--pids-limit", "10"], ["--security-opt", "label=disable"],
         ["--network", "none"]]


def warnings_printed(stderr):
    return [line[len("WARNING: "):] for line in stderr.splitlines() if line.startswith("WARNING: ")]


def test_create_answers_as_the_table_says(stack):
    before = (stack.docker_ok("ps", "-aq"), stack.docker_ok("volume", "ls", "-q"))
    for args, reason in REFUSED:
        result = stack.docker("create", "-v", "/anon", *args, "busybox", "true")
        assert result.returncode != 0 and f"Error response from daemon: {reason}" in result.stderr, (args, result.stderr)
    # Nothing was made on the host: no container, no anonymous volume.
    assert (stack.docker_ok("ps", "-aq"), stack.docker_ok("volume", "ls", "-q")) == before
    for args, warning in WARNED:
        result = stack.docker("create", *args, "busybox", "true")
        assert result.returncode == 0, (args, result.stderr)
        assert warnings_printed(result.stderr) == (warning if isinstance(warning, list) else [warning]), (
            args, result.stderr)
    for args in QUIET:
        result = stack.docker("create", *args, "busybox", "true")
        assert result.returncode == 0 and warnings_printed(result.stderr) == [], (args, result.stderr)
    stack.docker("container", "prune", "-f")


def test_settings_take_effect_or_are_named_inside(stack):
    # docker run prints the warning and runs remapped.
    run = stack.docker("run", "--rm", "--network", "host", "busybox", "ip", "-o", "link", timeout=120)
    assert run.returncode == 0, run.stderr
    assert warnings_printed(run.stderr) == [WARNED[6][1]] and " eth0" in run.stdout
    # A cpuset is applied where the host has the controller, else named.
    run = stack.docker("run", "--rm", "--cpuset-cpus", "0", "busybox", "grep", "Cpus_allowed_list", "/proc/self/status",
                       timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["Cpus_allowed_list:", "0"] or any(
        "cpuset" in w for w in warnings_printed(run.stderr)), (run.stdout, run.stderr)


def test_docker_py_gets_the_same_answers(stack):
    import docker
    api = stack.sdk().api
    with pytest.raises(docker.errors.APIError) as refused:
        api.create_container("busybox", ["true"], host_config=api.create_host_config(mem_limit="1m"))
    assert refused.value.status_code == 400 and refused.value.explanation == "Minimum memory limit allowed is 6MB"
    created = api.create_container("busybox", ["true"], host_config=api.create_host_config(
        cpu_shares=512, ulimits=[docker.types.Ulimit(name="nofile", soft=10, hard=20)],
        devices=["/dev/null:/dev/xnull"]))
    assert created["Warnings"] == [
        "This server does not support CPU shares. Shares discarded.",
        "This server does not support adding devices. Devices discarded: /dev/null:/dev/xnull.",
        "This server does not support ulimits. Ulimits discarded: nofile=10:20."]
    api.remove_container(created["Id"])


def test_ping_names_the_os_type(stack):
    for method in ("GET", "HEAD"):
        status, headers, _ = stack.server.request(method, "/_ping")
        assert status == 200 and headers.get("OSType") == "linux", (method, headers)


class RecordingRelay:
    """A Unix socket in front of the server's that keeps every byte the server answers."""

    def __init__(self, target, path):
        self.target = target
        self.answers = bytearray()
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.target)
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, source, sink, keep):
        try:
            while data := source.recv(65536):
                if keep:
                    with self.lock:
                        self.answers += data
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def create_warnings(self):
        """The Warnings of each container create answer."""
        with self.lock:
            return [json.loads(w) for w in re.findall(rb'"Id":"[0-9a-f]{64}","Warnings":(\[[^\]]*\])',
                                                      bytes(self.answers))]

    def close(self):
        self.listener.close()


def test_compose_up_of_a_default_project_gets_no_warning(stack):
    compose = "/usr/bin/docker-compose"
    if not os.path.exists(compose):
        pytest.skip("docker-compose not installed")
    directory = tempfile.mkdtemp(prefix="kbw", dir="/tmp")
    relay = RecordingRelay(stack.server.socket_path, os.path.join(directory, "s"))
    with open(os.path.join(directory, "docker-compose.yml"), "w") as f:
        f.write('version: "2.4"\nservices:\n  web:\n    image: busybox\n    command: ["sleep", "30"]\n'
                '    ports: ["18778:80"]\n    volumes: ["data:/data"]\n    environment: [A=1]\n'
                '  worker:\n    image: busybox\n    command: ["true"]\nvolumes:\n  data: {}\n')
    env = dict(stack.env, DOCKER_HOST="unix://" + os.path.join(directory, "s"), COMPOSE_INTERACTIVE_NO_CLI="1")
    run = lambda *args: subprocess.run([compose, "--ansi", "never", "-p", "kbw", *args],
                                       cwd=directory, env=env, capture_output=True, text=True, timeout=180)
    try:
        up = run("up", "-d", "--no-build")
        assert up.returncode == 0, up.stderr
        assert relay.create_warnings() == [[], []], relay.answers[-2000:]
    finally:
        run("down", "-v", "-t", "1")
        relay.close()
        shutil.rmtree(directory, ignore_errors=True)
