"""What a build holds on the host: base images reach the builder as read-only mounts of their
snapshots (no file of the image store, nothing it could write), nothing stays staged after a
build however it ends, and pruning frees all but the host service's own images."""

import io
import os
import signal
import stat
import subprocess
import tarfile
import time

import pytest

from test_build import builderd_mountinfo

MiB = 1 << 20
STAGING = "/var/lib/containers/storage/bases/"


def data_dir(home):
    return os.path.join(home, "Library", "Application Support", "com.apple.container")


def build(stack, context, *args, timeout=300):
    return subprocess.run(["docker", "build", *args, context], env=dict(stack.env, DOCKER_BUILDKIT="0"),
                          capture_output=True, text=True, timeout=timeout)


def start_build(stack, context, *args):
    return subprocess.Popen(["docker", "build", *args, context], env=dict(stack.env, DOCKER_BUILDKIT="0"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def context_of(stack, name, dockerfile, files=None):
    directory = os.path.join(stack.home, name)
    os.makedirs(directory, exist_ok=True)
    for file, text in dict(files or {}, Dockerfile=dockerfile).items():
        with open(os.path.join(directory, file), "w") as f:
            f.write(text)
    return directory


def builder_mounts(home):
    """{pid: [(mount point, super options, source)]} of the builder processes of this stack."""
    found = {}
    for pid, lines in builderd_mountinfo():
        if not any(fields[4].startswith(home) for fields in lines):
            continue
        mounts = []
        for fields in lines:
            tail = fields[fields.index("-") + 1:]
            mounts.append((fields[4], tail[2], tail[1]))
        found[int(pid)] = mounts
    return found


def mount_options(pid, point):
    """The per-mount options of `point` in the mount namespace of `pid`."""
    with open(f"/proc/{pid}/mountinfo") as f:
        for fields in (line.split() for line in f):
            if fields[4] == point:
                return fields[5].split(",")
    return []


def staged_mounts(home):
    return [(pid, m) for pid, mounts in builder_mounts(home).items() for m in mounts if m[0].startswith(STAGING)]


def staged_files(home):
    """What builds left staged on the host's side: the layouts and the builder's staging."""
    builder = os.path.join(data_dir(home), "builder")
    return [os.path.join(d, n) for d in (os.path.join(builder, "bases"), os.path.join(builder, "storage", "bases"))
            if os.path.isdir(d) for n in os.listdir(d)]


def inodes(*trees):
    found = {}
    for tree in trees:
        for directory, _, names in os.walk(tree):
            for name in names:
                path = os.path.join(directory, name)
                st = os.lstat(path)
                if not stat.S_ISLNK(st.st_mode):
                    found[(st.st_dev, st.st_ino)] = path
    return found


def du(path):
    out = subprocess.run(["du", "-s", "--block-size=1", path], capture_output=True, text=True, check=True).stdout
    return int(out.split()[0])


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def test_a_running_build_holds_no_file_of_the_store_and_cannot_write_its_bases(stack):
    context = context_of(stack, "ctx-hold", "FROM busybox\nRUN sleep 8 && cat /bin/busybox > /copy\n")
    running = start_build(stack, context, "--no-cache", "-t", "held:1")
    try:
        assert wait_until(lambda: staged_mounts(stack.home), timeout=120), \
            "the build's base never reached the builder"
        data = data_dir(stack.home)
        builder = inodes(os.path.join(data, "builder"))
        store = inodes(os.path.join(data, "content"), os.path.join(data, "snapshots"))
        shared_files = sorted(builder[k] for k in builder.keys() & store.keys())
        assert shared_files == [], "files of the store under the builder's folder"
        for pid, (point, options, source) in staged_mounts(stack.home):
            # Read-only at the file system, over a loop device that cannot be written.
            assert "ro" in options.split(","), (point, options)
            device = os.path.basename(source)
            assert device.startswith("loop"), source
            with open(f"/sys/block/{device}/ro") as f:
                assert f.read().strip() == "1", device
            # No device node or set-user-ID program of an image counts there.
            assert {"nodev", "nosuid"} <= set(mount_options(pid, point)), (point, mount_options(pid, point))
            # Not even a remount from inside the builder, with all its capabilities.
            remount = subprocess.run(["nsenter", "-t", str(pid), "-m", "mount", "-o", "remount,rw", point],
                                     capture_output=True, text=True)
            assert remount.returncode != 0, point
            with pytest.raises(OSError):
                open(f"/proc/{pid}/root{point}/written", "w").close()
    finally:
        out, _ = running.communicate(timeout=300)
    assert running.returncode == 0, out
    assert stack.docker_ok("run", "--rm", "held:1", "cmp", "/bin/busybox", "/copy", timeout=120) == ""
    assert staged_mounts(stack.home) == []
    assert staged_files(stack.home) == []


def build_locks(home):
    """The locks of the builds that run, which the host keeps outside the builder's share."""
    records = os.path.join(data_dir(home), "builder-records")
    return [n for n in os.listdir(records) if n != "builder.lock"] if os.path.isdir(records) else []


def test_a_failed_build_leaves_nothing_staged(stack):
    # The step waits, so that the staging is seen while the build runs.
    context = context_of(stack, "ctx-fails", "FROM busybox\nRUN sleep 3 && exit 3\n")
    process = start_build(stack, context, "-t", "fails:1")
    seen_files, seen_locks = [], []
    deadline = time.monotonic() + 240
    while process.poll() is None and time.monotonic() < deadline:
        seen_files = seen_files or staged_files(stack.home)
        seen_locks = seen_locks or build_locks(stack.home)
        time.sleep(0.1)
    output, _ = process.communicate(timeout=60)
    assert process.returncode != 0, output
    assert seen_files and seen_locks, output
    assert not any(n.endswith(".lock") for n in seen_files), seen_files
    assert staged_mounts(stack.home) == []
    assert staged_files(stack.home) == []
    assert build_locks(stack.home) == []


def test_a_base_whose_snapshot_stands_on_another_is_seen_whole(stack):
    # A built image's snapshot is its own layer over its base's: two images of a stack.
    derived = context_of(stack, "ctx-derived", "FROM busybox\nRUN rm /bin/ls && echo derived > /derived\n")
    result = build(stack, derived, "-t", "derived:1")
    assert result.returncode == 0, result.stdout + result.stderr
    on_it = context_of(stack, "ctx-on-derived", (
        "FROM derived:1\nRUN test ! -e /bin/ls && test -x /bin/sh && cat /derived > /seen\nCMD [\"cat\", \"/seen\"]\n"))
    result = build(stack, on_it, "-t", "on-derived:1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert stack.docker_ok("run", "--rm", "on-derived:1", timeout=120) == "derived\n"
    with open(os.path.join(data_dir(stack.home), "containers", "buildkit", "stdio.log"), errors="replace") as f:
        log = f.read()
    assert "copied into the storage" not in log and "cannot stand" not in log, log[-2000:]


def imported_root(stack, name, random_bytes):
    """busybox's files and `random_bytes` of random ones, imported as `name`:1."""
    exported = os.path.join(stack.home, name + ".tar")
    stack.docker_ok("run", "--name", name + "-src", "busybox", "true", timeout=120)
    stack.docker_ok("export", "-o", exported, name + "-src", timeout=120)
    stack.docker_ok("rm", name + "-src")
    with tarfile.open(exported, "a") as tar:
        for i in range(random_bytes // (16 * MiB)):
            data = os.urandom(16 * MiB)
            info = tarfile.TarInfo(f"data/part{i}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    stack.docker_ok("import", exported, name + ":1", timeout=300)
    os.unlink(exported)


def test_app_images_on_an_imported_root_add_little_and_a_prune_frees_them(own_stack):
    # It removes every image: a stack of its own, so that the suite's keeps its busybox.
    stack = own_stack
    # Docker Engine adds about nothing for these: their own layers. Ours may add half as much
    # again and 64 MiB for a 740 MB root, scaled to this one.
    root_bytes = 128 * MiB
    imported_root(stack, "approot", root_bytes)
    warm = build(stack, context_of(stack, "ctx-warm", "FROM busybox\nRUN true\n"))  # the builder runs
    assert warm.returncode == 0, warm.stdout + warm.stderr
    data = data_dir(stack.home)
    before = du(data)
    for i in range(3):
        context = context_of(stack, f"ctx-app{i}", (
            "FROM approot:1\n"
            "RUN echo app:x:1000:1000::/home/app:/bin/sh >> /etc/passwd && mkdir -p /home/app && chown 1000 /home/app\n"
            "COPY app.txt /home/app/\n"), {"app.txt": f"app {i}\n"})
        result = build(stack, context, "-t", f"app{i}:1")
        assert result.returncode == 0, result.stdout + result.stderr
    added = du(data) - before
    assert added <= 64 * MiB * root_bytes / 740e6, f"{added / MiB:.1f} MiB added"
    assert stack.docker_ok("run", "--rm", "app2:1", "cat", "/home/app/app.txt", timeout=120) == "app 2\n"

    # Everything removed and pruned: the host service's own images stay, and nothing of ours.
    for container in stack.docker_ok("ps", "-aq").split():
        stack.docker_ok("rm", "-f", container)
    for image in set(stack.docker_ok("images", "-q").split()):
        stack.docker_ok("rmi", "-f", image, timeout=120)
    stack.docker_ok("image", "prune", "-af", timeout=300)
    stack.docker_ok("builder", "prune", "-af", timeout=300)
    left = {name: du(os.path.join(data, name)) for name in os.listdir(data)}
    assert left.get("builder", 0) < MiB, left
    assert left.get("snapshots", 0) + left.get("content", 0) < 80 * MiB, left
    containers = os.path.join(data, "containers")
    assert [n for n in os.listdir(containers) if not n.startswith(".")] == [], "the builder container stays"
    # The next build starts the builder again.
    result = build(stack, context_of(stack, "ctx-after", "FROM scratch\nCOPY app.txt /\n", {"app.txt": "x"}))
    assert result.returncode == 0, result.stdout + result.stderr


def test_what_a_killed_host_service_left_staged_goes_at_the_next_start(own_stack):
    stack = own_stack
    home, host = stack.home, stack.host
    context = context_of(stack, "ctx-killed", "FROM busybox\nRUN sleep 60\n")
    running = start_build(stack, context, "--no-cache")
    try:
        assert wait_until(lambda: staged_mounts(home), timeout=120)
        with open(os.path.join(data_dir(home), "hostd.pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
    finally:
        running.communicate(timeout=120)
    assert running.returncode != 0
    host.start()
    result = build(stack, context_of(stack, "ctx-next", "FROM busybox\nRUN true\n"), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert wait_until(lambda: staged_mounts(home) == [] and staged_files(home) == [], timeout=30), \
        (staged_mounts(home), staged_files(home))


# Each case: the bases built in turn (name, Dockerfile), then a build FROM the last one whose
# step writes what it sees to /seen, and what a container of the last base sees (the host's
# overlay, beside the builder's in its user namespace).
STACKED_BASES = [
    pytest.param([("opaque-a:1", "FROM busybox\nRUN mkdir /d && touch /d/old\n"),
                  ("opaque-b:1", "FROM opaque-a:1\nRUN rm -rf /d && mkdir /d && touch /d/new\n")],
                 "ls /d", "new\n", id="an opaque directory in a base standing on another"),
    pytest.param([("three:1", "FROM busybox\nRUN echo one > /one\nRUN echo two > /two\n")],
                 "cat /one /two", "one\ntwo\n", id="a base of three layers built here"),
]


@pytest.mark.parametrize("bases,command,expected", STACKED_BASES)
def test_a_build_sees_a_stacked_base_as_its_containers_do(stack, bases, command, expected):
    for tag, dockerfile in bases:
        result = build(stack, context_of(stack, "ctx-" + tag.replace(":", "-"), dockerfile), "-t", tag)
        assert result.returncode == 0, result.stdout + result.stderr
    last = bases[-1][0]
    assert stack.docker_ok("run", "--rm", last, "sh", "-c", command, timeout=120) == expected
    on_it = context_of(stack, "ctx-on-" + last.replace(":", "-"),
                       f"FROM {last}\nRUN {command} > /seen\nCMD [\"cat\", \"/seen\"]\n")
    result = build(stack, on_it, "-t", "on-" + last)
    assert result.returncode == 0, result.stdout + result.stderr
    assert stack.docker_ok("run", "--rm", "on-" + last, timeout=120) == expected
