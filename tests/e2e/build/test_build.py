"""docker build (legacy builder protocol) and docker-py images.build over the host service's
builder; docker builder prune; POST /commit."""

import io
import json
import os
import re
import shutil
import socket
import subprocess
import tarfile
import time

import docker
import pytest

DOCKERFILE = """\
FROM busybox AS base
ARG GREETING=hello
ENV FOO=bar
WORKDIR /app
COPY hello.txt .
RUN echo "$GREETING $FOO" > /app/out.txt && cat hello.txt >> /app/out.txt
CMD ["cat", "/app/out.txt"]

FROM base AS extra
RUN echo extra > /app/extra.txt
"""


def write_context(directory, dockerfile=DOCKERFILE, name="Dockerfile"):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w") as f:
        f.write(dockerfile)
    with open(os.path.join(directory, "hello.txt"), "w") as f:
        f.write("from the context\n")
    return directory


def build(stack, *args, context, timeout=300):
    env = dict(stack.env, DOCKER_BUILDKIT="0")
    return subprocess.run(["docker", "build", *args, context], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_cli_build_tag_args_labels_target_and_run(stack):
    context = write_context(os.path.join(stack.home, "ctx1"))
    result = build(stack, "-t", "built:one", "--build-arg", "GREETING=hi", "--label", "team=a",
                   "--target", "base", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in ("Step 1/1 : Starting build for built:one", " ---> Connecting to build daemon",
                 " ---> Loading built image", " ---> Unpacking image layers",
                 "Successfully tagged docker.io/library/built:one"):
        assert line in result.stdout, result.stdout
    assert "Successfully built " in result.stdout

    # The builder container is the service's own, not one of the user's.
    assert "buildkit" not in stack.docker_ok("ps", "-a", "--format", "{{.Names}}")

    inspect = json.loads(stack.docker_ok("image", "inspect", "built:one"))[0]
    # The labels asked for, and no label of the builder's own.
    assert inspect["Config"]["Labels"] == {"team": "a"}
    assert "FOO=bar" in inspect["Config"]["Env"]
    assert inspect["Config"]["WorkingDir"] == "/app"
    assert inspect["Config"]["Cmd"] == ["cat", "/app/out.txt"]

    out = stack.docker_ok("run", "--rm", "built:one", timeout=120)
    assert out == "hi bar\nfrom the context\n"
    # --target base: the extra stage did not run.
    out = stack.docker_ok("run", "--rm", "built:one", "ls", "/app", timeout=120)
    assert "extra.txt" not in out


def test_cli_build_file_no_cache_quiet_and_untagged(stack):
    context = write_context(os.path.join(stack.home, "ctx2"), name="Other.dockerfile")
    result = build(stack, "-q", "--no-cache", "-f", os.path.join(context, "Other.dockerfile"), context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    image_id = result.stdout.strip()
    assert image_id.startswith("sha256:") and len(image_id) == 71
    refs = [json.loads(line)["Repository"]
            for line in stack.docker_ok("images", "-a", "--format", "{{json .}}").splitlines()]
    assert not any("keelbridge-untagged-build" in r for r in refs)
    out = stack.docker_ok("run", "--rm", image_id, "ls", "/app", timeout=120)
    assert "extra.txt" in out


def test_the_id_a_build_prints_names_its_image(stack):
    # A build that adds nothing shares its base image's configuration, hence its ID.
    context = write_context(os.path.join(stack.home, "ctx-same"), dockerfile="FROM busybox\n")
    result = build(stack, context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    short = re.search(r"Successfully built ([0-9a-f]{12})\n", result.stdout).group(1)
    archive = os.path.join(stack.home, "same.tar")
    for args, expected in ((("image", "inspect", "--format", "{{.Os}}", short), "linux\n"),
                           (("image", "inspect", "--format", "{{.Os}}", "sha256:" + short), "linux\n"),
                           (("history", "--format", "{{.CreatedBy}}", short), None),
                           (("save", "-o", archive, short), ""),
                           (("tag", short, "same:1"), ""),
                           (("create", "--name", "same-created", short, "true"), None),
                           (("run", "--rm", short, "echo", "ran"), "ran\n")):
        result = stack.docker(*args, timeout=120)
        assert result.returncode == 0, (args, result.stderr)
        if expected is not None:
            assert result.stdout == expected, args
    assert os.path.getsize(archive) > 0
    stack.docker_ok("rm", "same-created")
    assert stack.docker_ok("run", "--rm", "same:1", "echo", "tagged", timeout=120) == "tagged\n"
    assert stack.sdk().images.get(short).attrs["Os"] == "linux"


def test_cli_build_failures_end_the_stream_with_an_error(stack):
    context = write_context(os.path.join(stack.home, "ctx3"), dockerfile="FROM nosuch/base:1\nRUN true\n")
    result = build(stack, "-t", "broken:1", context=context)
    assert result.returncode != 0
    assert "nosuch/base:1 is not in the local image store" in result.stderr + result.stdout

    # The raw API: a Dockerfile outside the context, an empty context, bad query values.
    context_tar = io.BytesIO()
    with tarfile.open(fileobj=context_tar, mode="w") as tar:
        tar.add(os.path.join(context, "Dockerfile"), arcname="Dockerfile")
    for target, body in (("/build?dockerfile=../../../../../../etc/passwd", context_tar.getvalue()),
                         ("/v1.43/build", b"")):
        status, _, raw = stack.server.request("POST", target, body=body, timeout=120)
        assert status == 200
        last = json.loads(raw.decode().splitlines()[-1])
        assert "Dockerfile does not exist at path" in last["error"], raw
    for target in ("/build?q=yes", "/build?rm=maybe", "/build?memory=lots"):
        status, _, raw = stack.server.request("POST", target, body=context_tar.getvalue())
        assert status == 400, (target, raw)
    # Every build directory is gone.
    builder = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "builder")
    leftovers = [n for n in os.listdir(builder) if n not in ("storage", "bases")] if os.path.isdir(builder) else []
    assert leftovers == []
    bases = os.path.join(builder, "bases")
    assert not os.path.isdir(bases) or os.listdir(bases) == []


FAILING = "FROM busybox\nRUN echo ok\nRUN echo first; for i in $(seq 1 30); do echo line$i; done; exit 3\n"


def test_a_failed_step_reports_its_command_code_and_last_lines(stack):
    context = write_context(os.path.join(stack.home, "ctx-fail"), dockerfile=FAILING)
    result = build(stack, "-t", "fails:1", context=context)
    assert result.returncode != 0
    out = result.stderr  # the error line; the steps' output may stream before it
    assert ("The command '/bin/sh -c echo first; for i in $(seq 1 30); do echo line$i; done; exit 3' "
            "returned a non-zero code: 3") in out, out
    # The step's last 20 lines, not what came before them.
    assert "line11\n" in out and "line30" in out, out
    assert "line10\n" not in out and "\nfirst\n" not in out, out

    client = docker.DockerClient(base_url=stack.env["DOCKER_HOST"], timeout=300)
    with pytest.raises(docker.errors.BuildError) as failed:
        client.images.build(path=context, tag="fails:2", rm=True)
    assert "returned a non-zero code: 3" in failed.value.msg and "line30" in failed.value.msg, failed.value.msg


def test_build_goes_on_when_the_client_leaves(stack):
    context_tar = io.BytesIO()
    with tarfile.open(fileobj=context_tar, mode="w") as tar:
        data = b"FROM busybox\nRUN echo left > /left\n"
        info = tarfile.TarInfo("Dockerfile")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    body = context_tar.getvalue()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(stack.server.socket_path)
    sock.sendall(b"POST /v1.43/build?t=left:1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-tar\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    assert sock.recv(12) == b"HTTP/1.1 200"
    sock.close()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if stack.docker("image", "inspect", "left:1").returncode == 0:
            break
        time.sleep(0.5)
    assert stack.docker_ok("run", "--rm", "left:1", "cat", "/left", timeout=120) == "left\n"


def test_docker_py_build_streams_progress(stack):
    client = docker.DockerClient(base_url=stack.env["DOCKER_HOST"], timeout=300)
    context = io.BytesIO()
    with tarfile.open(fileobj=context, mode="w:gz") as tar:
        for name, text in (("Dockerfile", "FROM busybox\nARG A\nARG B\nRUN echo \"$A$B\" > /ab\n"), ("x", "")):
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    context.seek(0)
    image, logs = client.images.build(fileobj=context, custom_context=True, encoding="gzip", tag="pybuilt:1",
                                      buildargs={"A": "x", "B": "y"}, labels={"k": "v"}, rm=True)
    streams = [entry.get("stream", "") for entry in logs]
    assert any("Starting build for pybuilt:1" in s for s in streams)
    assert image.labels == {"k": "v"}
    assert client.containers.run("pybuilt:1", ["cat", "/ab"], remove=True) == b"xy\n"


def builder_storage_bytes(stack):
    storage = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "builder", "storage")
    out = subprocess.run(["du", "-s", "--block-size=1", storage], capture_output=True, text=True, check=True).stdout
    return int(out.split()[0])


def decimal_bytes(text):
    number, unit = re.fullmatch(r"([0-9.]+)([kMGT]?B)", text).groups()
    return float(number) * {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[unit]


def build_cache_size(stack):
    for line in stack.docker_ok("system", "df", "--format", "{{json .}}").splitlines():
        row = json.loads(line)
        if row["Type"] == "Build Cache":
            return decimal_bytes(row["Size"])
    raise AssertionError("no Build Cache row")


def test_a_fully_cached_rebuild_gives_the_same_image_and_output(stack):
    context = write_context(os.path.join(stack.home, "ctx-cached"))

    def built(tag, *args):
        result = build(stack, *args, "-t", tag, context=context)
        assert result.returncode == 0, result.stdout + result.stderr
        image_id = re.search(r"Successfully built ([0-9a-f]{12})\n", result.stdout).group(1)
        return image_id, result.stdout.replace(tag, "TAG").replace(image_id, "ID")

    first, output = built("cached:1")
    assert built("cached:2") == (first, output)
    assert built("cached:1") == (first, output)
    # What the key of a whole build must see: a file of the context, a build argument.
    with open(os.path.join(context, "hello.txt"), "w") as f:
        f.write("changed in the context\n")
    changed, changed_output = built("cached:3")
    assert changed != first and changed_output == output
    assert stack.docker_ok("run", "--rm", "cached:3", "cat", "/app/out.txt", timeout=120) == (
        "hello bar\nchanged in the context\n")
    argued, _ = built("cached:4", "--build-arg", "GREETING=hi")
    assert argued not in (first, changed)
    assert stack.docker_ok("run", "--rm", "cached:4", "cat", "/app/out.txt", timeout=120).startswith("hi bar\n")
    # A cache pruned away is built again, not named from memory.
    stack.docker_ok("builder", "prune", "-af", timeout=120)
    again, _ = built("cached:5", "--build-arg", "GREETING=hi")
    assert again != argued
    assert stack.docker_ok("run", "--rm", "cached:5", "cat", "/app/out.txt", timeout=120).startswith("hi bar\n")


def builderd_mountinfo():
    """(pid, its mountinfo lines split in fields) of every builderd process on the machine."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "builderd":
                    continue
            with open(f"/proc/{pid}/mountinfo") as f:
                lines = [line.split() for line in f]
        except OSError:
            continue
        yield pid, lines


def test_the_builder_sees_the_stores_blobs_read_only(stack):
    # The base images' blobs are handed to the builder as links to the content store's files.
    context = write_context(os.path.join(stack.home, "ctx-bases"), dockerfile="FROM busybox\nRUN true\n")
    result = build(stack, "--no-cache", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    mounts = [fields for _, lines in builderd_mountinfo() for fields in lines]
    mine = [m for m in mounts if m[4].startswith(stack.home) and m[4].endswith("/builder/bases")]
    assert mine, "no mount of the staged base images in this stack's builder"
    assert all("ro" in m[5].split(",") for m in mine), mine


def new_base(stack, name):
    """busybox's files with a few of the base's own (a hard link, a deep directory, a fifo),
    imported as a base the builder has not seen."""
    exported = os.path.join(stack.home, name + "-rootfs.tar")
    stack.docker_ok("run", "--name", name + "-src", "busybox", "true", timeout=120)
    stack.docker_ok("export", "-o", exported, name + "-src", timeout=120)
    stack.docker_ok("rm", name + "-src")
    with tarfile.open(exported, "a") as tar:
        def add(path, kind=tarfile.REGTYPE, data=b"", **extra):
            info = tarfile.TarInfo(path)
            info.type, info.size, info.mode = kind, len(data), 0o644
            for key, value in extra.items():
                setattr(info, key, value)
            tar.addfile(info, io.BytesIO(data) if data else None)
        add("base", tarfile.DIRTYPE, mode=0o755)
        add("base/own.txt", data=f"own {name}\n".encode())
        add("base/same.txt", tarfile.LNKTYPE, linkname="base/own.txt")
        add("base/deep/a/b/c.txt", data=b"deep\n")
        add("base/pipe", tarfile.FIFOTYPE)
    stack.docker_ok("import", exported, name + ":1", timeout=300)
    return exported


def test_a_first_build_after_a_new_base_leaves_it_ready_for_the_next(stack):
    exported = new_base(stack, "freshbase")
    context = write_context(os.path.join(stack.home, "ctx-fresh"), dockerfile=(
        "FROM freshbase:1 AS base\n"
        "RUN cat /base/own.txt /base/same.txt /base/deep/a/b/c.txt > /joined && test -p /base/pipe\n"
        "FROM base\n"
        "COPY hello.txt /\n"
        "COPY --from=base /joined /copied\n"
        "CMD [\"cat\", \"/joined\", \"/copied\", \"/hello.txt\"]\n"))
    expected = "own freshbase\n" * 2 + "deep\n"
    expected = expected + expected + "from the context\n"

    def built(tag, *args):
        result = build(stack, *args, "-t", tag, context=context)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Successfully tagged docker.io/library/" + tag in result.stdout, result.stdout
        assert stack.docker_ok("run", "--rm", tag, timeout=120) == expected
        return result.stdout

    built("fresh:1")
    held = builder_storage_bytes(stack)
    # The base is the builder's now: a build without the cache and one of another Dockerfile
    # use it as it is.
    built("fresh:2", "--no-cache")
    other = write_context(os.path.join(stack.home, "ctx-fresh-other"), dockerfile=(
        "FROM freshbase:1\nRUN ls /base > /list\nCMD [\"cat\", \"/list\"]\n"))
    result = build(stack, "-t", "fresh-other:1", context=other)
    assert result.returncode == 0, result.stdout + result.stderr
    assert stack.docker_ok("run", "--rm", "fresh-other:1", timeout=120) == "deep\nown.txt\npipe\nsame.txt\n"
    assert builder_storage_bytes(stack) < held + 20e6, "the base was taken in again"
    # Pruned away, and the base removed and imported again: the next build takes it in afresh.
    out = stack.docker_ok("builder", "prune", "-af", timeout=120)
    assert "Total reclaimed space: 0B" not in out
    stack.docker_ok("rmi", "fresh:1", "fresh:2", "fresh-other:1", "freshbase:1")
    stack.docker_ok("import", exported, "freshbase:1", timeout=300)
    built("fresh:3")
    stack.docker_ok("rmi", "fresh:3", "freshbase:1")


def test_rebuilds_keep_one_result_a_tag(stack):
    context = write_context(os.path.join(stack.home, "ctx-pile"), dockerfile=(
        "FROM busybox\nRUN dd if=/dev/urandom of=/big bs=1M count=20\n"))
    sizes = []
    for _ in range(3):
        result = build(stack, "--no-cache", "-t", "pile:1", context=context)
        assert result.returncode == 0, result.stdout + result.stderr
        sizes.append(builder_storage_bytes(stack))
        # Each build holds a new 20 MB layer; what the one before held goes, after the answer.
        deadline = time.monotonic() + 30
        while sizes[-1] - sizes[0] >= 10e6 and time.monotonic() < deadline:
            time.sleep(0.2)
            sizes[-1] = builder_storage_bytes(stack)
    assert sizes[2] - sizes[0] < 10e6, sizes


def test_builder_prune_and_commit(stack):
    # The builds above left cache records, all younger than an hour; system df counts them
    # without being asked for the build cache alone.
    held = builder_storage_bytes(stack)
    counted = build_cache_size(stack)
    assert 0.5 * held < counted <= 1.05 * held, (counted, held)
    out = stack.docker_ok("builder", "prune", "-f", "--filter", "until=1h")
    assert "Total reclaimed space: 0B" in out
    out = stack.docker_ok("builder", "prune", "-af", timeout=120)
    assert "Deleted build cache objects" in out and "Total reclaimed space: 0B" not in out
    reclaimed = decimal_bytes(re.search(r"Total reclaimed space: (\S+)", out).group(1))
    freed = held - builder_storage_bytes(stack)
    assert 0.8 * freed < reclaimed < 1.2 * freed + 1e6, (reclaimed, freed)
    assert build_cache_size(stack) == 0
    assert "Total reclaimed space: 0B" in stack.docker_ok("builder", "prune", "-af")
    result = stack.docker("builder", "prune", "-f", "--filter", "bogus=1")
    assert result.returncode != 0 and "Invalid filter" in result.stderr

    status, _, body = stack.server.request("POST", "/v1.43/commit?container=x")
    assert status == 500
    assert body == b'{"message": "Method POST to /commit is not implemented by keelbridge at the moment"}'


def test_a_step_writing_a_large_layer_builds_and_its_container_reads_it_back(stack):
    if shutil.disk_usage(stack.home).free < 12 << 30:
        pytest.skip("needs 12 GiB free")
    # The step keeps the checksum of what it wrote beside it (its output is not streamed back).
    context = write_context(os.path.join(stack.home, "ctx-big"), dockerfile=(
        "FROM busybox\nRUN dd if=/dev/urandom of=/big bs=1M count=2560 && md5sum /big > /big.md5\n"))
    result = build(stack, "-t", "big:layer", context=context, timeout=1200)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    try:
        out = stack.docker_ok("run", "--rm", "big:layer", "sh", "-c", "ls -l /big && md5sum -c /big.md5", timeout=600)
        assert str(2560 << 20) in out and "/big: OK" in out, out
    finally:
        stack.docker("rmi", "-f", "big:layer", timeout=300)


def test_a_build_keeps_shell_healthcheck_onbuild_and_stopsignal(stack):
    # The RUN after SHELL passes only under it: busybox's sh lists pipefail on only when asked.
    context = write_context(os.path.join(stack.home, "ctx-kept"), dockerfile=(
        "FROM busybox\n"
        "SHELL [\"/bin/sh\", \"-o\", \"pipefail\", \"-c\"]\n"
        "RUN set -o | grep -q 'pipefail.*on'\n"
        "HEALTHCHECK --interval=1s --timeout=5s --start-period=2s --retries=2 CMD test -f /tmp/ready\n"
        "ONBUILD RUN echo child\n"
        "STOPSIGNAL SIGUSR1\n"
        "CMD [\"sh\", \"-c\", \"touch /tmp/ready; exec sleep 600\"]\n"))
    result = build(stack, "-t", "kept:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    config = json.loads(stack.docker_ok("image", "inspect", "kept:1"))[0]["Config"]
    assert config["Shell"] == ["/bin/sh", "-o", "pipefail", "-c"]
    assert {k: v for k, v in config["Healthcheck"].items() if v is not None} == {"Test": ["CMD-SHELL", "test -f /tmp/ready"], "Interval": 1000000000,
                                     "Timeout": 5000000000, "StartPeriod": 2000000000, "Retries": 2}
    assert config["OnBuild"] == ["RUN echo child"]
    assert config["StopSignal"] == "SIGUSR1"
    # Without SHELL the same step fails.
    plain = write_context(os.path.join(stack.home, "ctx-kept-plain"), dockerfile=(
        "FROM busybox\nRUN set -o | grep -q 'pipefail.*on'\n"))
    assert build(stack, context=plain).returncode != 0
    # The image's health check runs in its containers.
    stack.docker_ok("run", "-d", "--name", "kept-health", "kept:1", timeout=120)
    try:
        deadline = time.monotonic() + 90
        status = ""
        while time.monotonic() < deadline and status != "healthy":
            time.sleep(0.5)
            status = stack.docker_ok("inspect", "--format", "{{.State.Health.Status}}", "kept-health").strip()
        assert status == "healthy"
        assert "(healthy)" in stack.docker_ok("ps", "--filter", "name=kept-health", "--format", "{{.Status}}")
    finally:
        stack.docker("rm", "-f", "kept-health", timeout=120)
