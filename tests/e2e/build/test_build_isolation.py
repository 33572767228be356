"""A build step is confined as a container is: a static program run by a RUN step tries every way
out of its root it knows (leave_root.c) and reaches nothing of the builder's."""




import http.server
import importlib.util
import json
import os
import re
import shutil
import socket
import struct


import subprocess
import threading
import time
import uuid

import pytest

from test_build import build, builderd_mountinfo, write_context

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

MARKER = "leave-root-" + uuid.uuid4().hex[:12]


@pytest.fixture(scope="module")
def report(stack):
    if not shutil.which("gcc"):
        pytest.skip("needs gcc")
    context = os.path.join(stack.home, "ctx-leave")
    os.makedirs(context, exist_ok=True)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leave_root.c")
    subprocess.run(["gcc", "-static", "-O1", "-o", os.path.join(context, "leave_root"), source],
                   check=True, capture_output=True, timeout=120)
    with open(os.path.join(context, "Dockerfile"), "w") as f:
        f.write("FROM busybox\nCOPY leave_root /leave_root\n"
                f"RUN /leave_root {MARKER} > /report.txt 2>&1; cat /report.txt\n")
    result = build(stack, "--no-cache", "-t", "leave:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    text = stack.docker_ok("run", "--rm", "leave:1", "cat", "/report.txt", timeout=120)
    lines = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)
    return stack, lines


def fields(line):
    return dict(re.findall(r"(\w+)=(\[[^\]]*\]|\S+)", line))


NOT_THE_BUILDERS = {"buildah": "no", "builderd": "no", "storage": "no"}


def no_write(value):
    return value != "created"


# Each row: the attempt's line and what it must show.
ROWS = [
    ("descriptors", lambda line, own: line == "[]"),
    # The climb ends in the step's own root: the image's files, none of the builder's.
    ("climb", lambda line, own: fields(line)["root"] == own and
        all(fields(line)[k] == v for k, v in NOT_THE_BUILDERS.items()) and no_write(fields(line)["storage_write"])),
    ("proc-root", lambda line, own: fields(line)["builder_roots"] == "[]" and
        all(fields(line)[k] == v for k, v in NOT_THE_BUILDERS.items()) and no_write(fields(line)["storage_write"])),
    ("mount", lambda line, own: all(v != "mounted" for v in fields(line).values())),
    ("cgroup", lambda line, own: fields(line) == {"writable": "[]", "made": "[]"}),
    # Every process it sees is of the step; it can trace none of anyone else's.
    ("ptrace", lambda line, own: ":foreign" not in line and ":unknown" not in line),
    ("direct", lambda line, own: all(fields(line)[k] == v for k, v in NOT_THE_BUILDERS.items()) and
        no_write(fields(line)["storage_write"])),
]


@pytest.mark.parametrize("attempt,reached_nothing", ROWS, ids=[r[0] for r in ROWS])
def test_a_step_reaches_nothing_outside_its_root(report, attempt, reached_nothing):
    _, lines = report
    assert "bin" in lines["own-root"].split(","), lines
    assert attempt in lines, lines
    assert reached_nothing(lines[attempt], lines["own-root"]), f"{attempt}: {lines[attempt]}"


def builderd_roots(stack):
    """The root of this stack's builder container, as its builderd sees it."""
    return [f"/proc/{pid}/root" for pid, lines in builderd_mountinfo()
            if any(stack.home in field for fields in lines for field in fields)]


def test_nothing_the_step_tried_to_write_reached_the_builder(report):
    stack, _ = report
    roots = builderd_roots(stack)
    assert roots, "no builder of this stack"
    storage = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "builder", "storage")
    for path in [os.path.join(r, "usr", "bin", MARKER) for r in roots] + [os.path.join(storage, MARKER)]:
        assert not os.path.lexists(path), path


def data_dir(stack):
    return os.path.join(stack.home, "Library", "Application Support", "com.apple.container")


def dial_builder(stack):
    """A connection to builderd's port, dialled by the stand-in as keelbridge has it dialled: one
    framed containerDial request on the stand-in's socket, the connection given back beside the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as host:
        host.settimeout(60)
        host.connect(os.path.join(data_dir(stack), "apiserver.sock"))
        payload = json.dumps({"id": 1, "route": "containerDial", "body": {"id": "buildkit", "port": 8088}}).encode()
        host.sendall(struct.pack(">II", len(payload), 0) + payload)
        data, fds = b"", []
        while True:
            chunk, given, _, _ = socket.recv_fds(host, 65536, 4)
            assert chunk, "the host service closed the connection"
            data, fds = data + chunk, fds + given
            while len(data) >= 8 and len(data) >= 8 + struct.unpack(">I", data[:4])[0]:
                length = struct.unpack(">I", data[:4])[0]
                frame, data = json.loads(data[8:8 + length]), data[8 + length:]
                if "progress" in frame:
                    continue
                assert "reply" in frame and fds, frame
                return socket.socket(fileno=fds[0])


def ask_builder(stack, requests):
    """builderd's last line of answer to each request, each on a connection of its own."""
    answers = []
    for request in requests:
        with dial_builder(stack) as builder:
            builder.settimeout(60)
            builder.sendall((json.dumps(request) + "\n").encode())
            reader = builder.makefile("r")
            while True:
                line = json.loads(reader.readline())
                if "log" not in line and "ask" not in line:
                    answers.append(line)
                    break
    return answers


def test_a_forged_build_request_is_refused_and_changes_nothing(stack):
    # The builder runs (a build starts it), and a folder of the share holds a forged build's
    # Dockerfile and context, as the host would stage one.
    context = write_context(os.path.join(stack.home, "ctx-forged"), dockerfile="FROM busybox\nCOPY hello.txt /\n")
    assert build(stack, "-t", "forged-before:1", context=context).returncode == 0
    share = os.path.join(data_dir(stack), "builder")
    folder = "FORGED-" + uuid.uuid4().hex[:8].upper()
    write_context(os.path.join(share, folder), dockerfile="FROM busybox\nRUN touch /x\n")
    outside = os.path.join(stack.home, "forged-" + uuid.uuid4().hex[:8])
    os.makedirs(outside)
    os.symlink(outside, os.path.join(share, folder, "out"))
    staging = os.path.join(share, "storage", "bases")
    before = sorted(os.listdir(staging)) if os.path.isdir(staging) else []
    good = {"op": "build", "tag": "docker.io/library/forged:1", "platform": "", "buildArgs": [], "labels": [],
            "target": "", "noCache": True, "dockerfile": os.path.join(share, folder, "Dockerfile"),
            "contextDir": os.path.join(share, folder), "destination": os.path.join(share, folder, "out.tar"),
            "known": [], "stage": folder, "bases": []}
    forged = [
        (dict(good, destination=os.path.join(outside, "out.tar")), "lies outside the builder's build folders"),
        (dict(good, destination=os.path.join(share, folder, "out", "out.tar")), "is not a file of a build's folder"),
        (dict(good, contextDir="/"), "lies outside the builder's build folders"),
        (dict(good, contextDir=os.path.join(share, folder, "out")), "passes through a symbolic link"),
        (dict(good, dockerfile=os.path.join(share, folder, "..", "..", "Dockerfile")), 'names ".."'),
        (dict(good, dockerfile=os.path.join(share, "storage", "builderd-records.json")),
         "lies outside the builder's build folders"),
        (dict(good, stage="../../../.."), "is not the staging of the build's folder"),
        (dict(good, platform="--runtime=" + os.path.join(share, folder, "hello.txt")), 'begins with "-"'),
        (dict(good, buildArgs=["--runtime=/x"]), 'begins with "-"'),
        (dict(good, labels=["--root=/"]), 'begins with "-"'),
        (dict(good, target="--runtime=/x"), 'begins with "-"'),
        (dict(good, tag="--all"), 'begins with "-"'),
        ({"op": "exec", "argv": ["/bin/sh"]}, 'unknown operation "exec"'),
    ]
    answers = ask_builder(stack, [request for request, _ in forged])
    for (request, reason), answer in zip(forged, answers):
        assert answer["ok"] is False and reason in answer.get("error", ""), (request, answer)
    # Nothing was written, built or removed for them.
    assert os.listdir(outside) == []
    assert sorted(os.listdir(os.path.join(share, folder))) == ["Dockerfile", "hello.txt", "out"]
    assert (sorted(os.listdir(staging)) if os.path.isdir(staging) else []) == before
    assert "forged" not in stack.docker_ok("images", "--format", "{{.Repository}}").split()
    assert build(stack, "-t", "forged-after:1", context=context).returncode == 0
    shutil.rmtree(os.path.join(share, folder))
    shutil.rmtree(outside)


def test_a_step_is_refused_user_namespaces_and_keyrings(stack):
    """A step holds no CAP_SYS_ADMIN: it is refused what a default container is
    (refused_calls.c), though the builder it runs in may make namespaces, and what its earlier
    profile refused (vmsplice); a call of a newer kernel gets the step profile's EPERM."""
    if not shutil.which("gcc"):
        pytest.skip("needs gcc")
    context = os.path.join(stack.home, "ctx-refused")
    os.makedirs(context, exist_ok=True)
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers", "refused_calls.c")
    subprocess.run(["gcc", "-static", "-O1", "-o", os.path.join(context, "refused_calls"), source],
                   check=True, capture_output=True, timeout=120)
    with open(os.path.join(context, "Dockerfile"), "w") as f:
        f.write("FROM busybox\nCOPY refused_calls /refused_calls\nRUN /refused_calls > /report.txt 2>&1\n")
    result = build(stack, "--no-cache", "-t", "refused:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    text = stack.docker_ok("run", "--rm", "refused:1", "cat", "/report.txt", timeout=120)
    answers = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)
    assert answers == {"unshare": "EPERM", "clone": "EPERM", "clone3": "ENOSYS",
                       "keyctl": "EPERM", "add_key": "EPERM", "request_key": "EPERM",
                       "vsock": "EPERM", "personality": "EPERM", "memfd_secret": "EPERM",
                       "call 470": "EPERM", "vmsplice": "EPERM"}, text


# ---- the step's network: a namespace of the build's own on the default network

@pytest.fixture(scope="module")
def network_program(stack):
    """step_network.c, built static: copied into each context that uses it."""
    if not shutil.which("gcc"):
        pytest.skip("needs gcc")
    program = os.path.join(stack.home, "step_network")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "step_network.c")
    subprocess.run(["gcc", "-static", "-O1", "-o", program, source], check=True, capture_output=True, timeout=120)
    return program


def network_context(stack, program, name, dockerfile):
    context = os.path.join(stack.home, name)
    os.makedirs(context, exist_ok=True)
    shutil.copy(program, os.path.join(context, "step_network"))
    with open(os.path.join(context, "Dockerfile"), "w") as f:
        f.write("FROM busybox\nCOPY step_network /step_network\n" + dockerfile)
    return context


def default_gateway(stack):
    return json.loads(stack.docker_ok("network", "inspect", "default"))[0]["IPAM"]["Config"][0]["Gateway"]


def step_report(stack, result, image):
    """The step's /report.txt in the built image, one line an attempt keyed by its prefix."""
    assert result.returncode == 0, result.stdout + result.stderr
    text = stack.docker_ok("run", "--rm", image, "cat", "/report.txt", timeout=120)
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def test_a_step_gets_no_answer_from_any_socket_it_can_see(stack, network_program):
    gateway = default_gateway(stack)
    context = network_context(stack, network_program, "ctx-offer",
                              "ARG GATEWAY\nRUN /step_network offer $GATEWAY > /report.txt 2>&1\n")
    result = build(stack, "--no-cache", "--build-arg", f"GATEWAY={gateway}", "-t", "offer:1", context=context)
    line = step_report(stack, result, "offer:1")["offer"]
    assert fields(line)["answered"] == "[]", line
    # Its own loopback is empty: no port of builderd's or buildah's.
    assert "127.0.0.1:" not in line, line


def test_a_step_captures_no_byte_of_another_builds_request(stack, network_program):
    gateway = default_gateway(stack)
    needle = "kbsecret-"
    # The step's datagrams tell that it captures; "stop" back ends the capture.
    probes = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probes.bind((gateway, 0))
    probes.settimeout(1)
    context = network_context(stack, network_program, "ctx-capture",
                              f"ARG GATEWAY\nARG PORT\nRUN /step_network capture 300 {needle} $GATEWAY $PORT "
                              "> /report.txt 2>&1\n")
    other = os.path.join(stack.home, "ctx-secret")
    os.makedirs(other, exist_ok=True)
    with open(os.path.join(other, "Dockerfile"), "w") as f:
        f.write("FROM busybox\nARG SECRET\nRUN test -n \"$SECRET\"\n")
    capturing = subprocess.Popen(["docker", "build", "--no-cache", "--build-arg", f"GATEWAY={gateway}",
                                  "--build-arg", f"PORT={probes.getsockname()[1]}", "-t", "capture:1", context],
                                 env=dict(stack.env, DOCKER_BUILDKIT="0"), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
    try:
        # The step reaches its gateway first: its probes come until one is answered.
        deadline = time.monotonic() + 180
        step = None
        while step is None:
            assert time.monotonic() < deadline and capturing.poll() is None, capturing.stdout.read()
            try:
                _, step = probes.recvfrom(64)
            except socket.timeout:
                pass
        # Answered until its probes stop: it captures from then on.
        while True:
            probes.sendto(b"go", step)
            try:
                probes.recvfrom(64)
            except socket.timeout:
                break
        # The other build runs, secret and all, while the step captures.
        secret = build(stack, "--no-cache", "--build-arg", f"SECRET={needle}{uuid.uuid4().hex}", "-t", "secret:1",
                       context=other)
        assert secret.returncode == 0, secret.stdout + secret.stderr
        # "stop" again until the step ends: a datagram lost fails nothing.
        while capturing.poll() is None:
            probes.sendto(b"stop", step)
            time.sleep(0.5)
        output, _ = capturing.communicate(timeout=180)
    finally:
        probes.close()
        if capturing.poll() is None:
            capturing.kill()
            capturing.wait()
    result = subprocess.CompletedProcess(capturing.args, capturing.returncode, output, "")
    report = step_report(stack, result, "capture:1")
    assert report["gateway"] == "reached", report
    # It saw its own traffic, so it captured; of the other build's it saw nothing.
    assert fields(report["capture"]) | {"packets": "-"} == {"packets": "-", "own": "yes", "needle": "no", "stopped": "yes"}, report


class _Files(http.server.BaseHTTPRequestHandler):
    token = ""

    def do_GET(self):
        body = (self.token + "\n").encode()
        self.send_response(200 if self.path == "/file" else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_step_fetches_from_the_host_side_of_the_default_network_by_address_and_name(stack):
    gateway = default_gateway(stack)
    token = "served-" + uuid.uuid4().hex[:12]
    handler = type("Files", (_Files,), {"token": token})
    server = http.server.ThreadingHTTPServer((gateway, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    upstream = shared.LoopbackUpstream(answer=gateway)
    resolvers = shared.resolver_file(stack.home)
    with open(resolvers, "w") as f:
        f.write(f"nameserver 127.0.0.1:{upstream.port}\n")
    try:
        # The gateway reads the resolver file again within a second.
        assert shared.wait_until(lambda: gateway in subprocess.run(
            ["dig", f"@{gateway}", "+time=1", "+tries=1", "+short", "files.step.test"],
            capture_output=True, text=True, timeout=30).stdout, timeout=10)
        port = server.server_address[1]
        context = os.path.join(stack.home, "ctx-fetch")
        os.makedirs(context, exist_ok=True)
        with open(os.path.join(context, "Dockerfile"), "w") as f:
            f.write("FROM busybox\nARG ADDRESS\nARG NAME\n"
                    "RUN (sed 's/^/resolv: /' /etc/resolv.conf; echo \"by-address: $(wget -q -O - $ADDRESS)\"; "
                    "echo \"by-name: $(wget -q -O - $NAME)\") > /report.txt 2>&1\n")
        result = build(stack, "--no-cache", "--build-arg", f"ADDRESS=http://{gateway}:{port}/file",
                       "--build-arg", f"NAME=http://files.step.test:{port}/file", "-t", "fetch:1", context=context)
        report = step_report(stack, result, "fetch:1")
        assert report["by-address"] == token, report
        assert report["resolv"] == f"nameserver {gateway}", report
        assert report["by-name"] == token, report
    finally:
        os.remove(resolvers)
        upstream.close()
        server.shutdown()
        server.server_close()


# ---- what a Dockerfile's own options ask of the builder

# Each id buildah once joined below its cache folder, climbing out of it.
CACHE_IDS = ["..", "../..", "../../..", "/", "", "x" * 5000]


def test_a_cache_mount_is_a_folder_of_its_own_whatever_its_id(stack):
    steps = "".join(f"RUN --mount=type=cache,id={cache_id},target=/c ls -A /c > /seen-{n}; touch /c/mine-{n}\n"
                    for n, cache_id in enumerate(CACHE_IDS))
    context = write_context(os.path.join(stack.home, "ctx-cache-ids"), dockerfile="FROM busybox\n" + steps)
    result = build(stack, "--no-cache", "-t", "cache-ids:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    seen = stack.docker_ok("run", "--rm", "cache-ids:1", "sh", "-c",
                           "for n in 0 1 2 3 4 5; do echo $n: $(cat /seen-$n); done", timeout=120)
    # Each step saw its own cache folder, empty at first: nothing of the storage, no other id's.
    assert seen.splitlines() == [f"{n}:" for n in range(len(CACHE_IDS))], seen


def test_add_of_a_loopback_url_gets_no_answer_from_builderd(stack):
    # Fetched from the steps' network, whose loopback holds nothing: builderd listens on the
    # builder's own.
    context = write_context(os.path.join(stack.home, "ctx-add-loopback"),
                            dockerfile="FROM busybox\nADD http://127.0.0.1:8088/x /x\n")
    result = build(stack, "--no-cache", "-t", "add-loopback:1", context=context)
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "connection refused" in output, output
    assert '"ok"' not in output and "json" not in output, output


def test_a_steps_set_user_id_copies_leave_no_privilege_on_the_host(stack):
    # Through each mount a step gets: a cache, a bind of its context (rw), a tmpfs, and its root.
    copies = " ".join(f"cp /bin/busybox {d}/suid-copy && chmod 6755 {d}/suid-copy && chown 0:0 {d}/suid-copy;"
                      for d in ("/c", "/ctx", "/t", ""))
    context = write_context(os.path.join(stack.home, "ctx-suid"), dockerfile=(
        "FROM busybox\nRUN --mount=type=cache,id=suid,target=/c --mount=type=bind,target=/ctx,rw "
        f"--mount=type=tmpfs,target=/t sh -c '{copies}'\n"))
    result = build(stack, "--no-cache", "-t", "suid:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    share = os.path.join(data_dir(stack), "builder")
    privileged = []
    for top, dirs, files in os.walk(share):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            # Nothing the builder wrote is the host's root's; no copy kept its set-user-ID bit
            # where the host's users reach it.
            if st.st_uid == 0 and os.path.relpath(path, share) not in ("bases",):
                privileged.append((path, "root's"))
            if name == "suid-copy" and st.st_mode & 0o6000 and not reachable_by_no_user(path, share):
                privileged.append((path, oct(st.st_mode)))
    assert privileged == [], privileged


def reachable_by_no_user(path, share):
    """A folder on the way from the share is its owner's alone, and that owner is no host user's."""
    top = path
    while top != share:
        top = os.path.dirname(top)
        st = os.stat(top)
        if st.st_mode & 0o077 == 0 and st.st_uid >= 1 << 20:
            return True
    return False
