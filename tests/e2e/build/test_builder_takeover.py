"""A program that took over the builder holds nothing over the host: the builder runs in a user
namespace of its own, and what it builds keeps the owners its Dockerfile gives."""

import os
import shutil
import subprocess
import time

import pytest

from test_build import build, builderd_mountinfo, write_context


def share_of(stack):
    return os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "builder")


def take_builder(stack, *attached):
    """What take_builder.c, run in the builder container as its root, reached."""
    if not shutil.which("gcc"):
        pytest.skip("needs gcc")
    share = share_of(stack)
    program = os.path.join(share, "take_builder")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "take_builder.c")
    subprocess.run(["gcc", "-static", "-O1", "-o", program, source], check=True, capture_output=True, timeout=120)
    try:
        ran = stack.probe("exec", "--id", "buildkit", "--", program, share, *attached)
    finally:
        os.unlink(program)
    assert ran.get("exit") == 0, ran
    return dict(line.split(": ", 1) for line in ran["stdout"].splitlines() if ": " in line)


@pytest.fixture(scope="module")
def takeover(stack):
    # A build starts the builder.
    result = build(stack, context=write_context(os.path.join(stack.home, "ctx-take"), dockerfile="FROM busybox\n"))
    assert result.returncode == 0, result.stdout + result.stderr
    return take_builder(stack)


def test_the_builders_root_is_an_unprivileged_host_id(takeover):
    for name in ("uid_map", "gid_map"):
        inside, host, count = (int(n) for n in takeover[name].split())
        assert inside == 0 and host >= 1 << 20 and count >= 65536, takeover


# Each row: the attempt, and what a process with capabilities over the host would have got.
ESCAPES = [
    ("proc", "writable"),            # core_pattern of a fresh proc
    ("sysfs", "writable"),           # uevent_helper of a fresh sysfs
    ("cgroup1", "writable"),         # release_agent of a fresh named hierarchy
    ("cgroup1-memory", "writable"),
    ("host-root", "opened"),         # the host's root folder by its handle
    ("disk", "opened"),              # the share's disk as a device node
    ("bases-rw", "remounted"),       # the read-only bases of the share made writable
    ("bases-umount", "unmounted"),   # or taken away, to show what they cover
]


@pytest.mark.parametrize("attempt,breach", ESCAPES, ids=[e[0] for e in ESCAPES])
def test_a_process_that_took_over_the_builder_reaches_nothing_of_the_host(takeover, attempt, breach):
    assert attempt in takeover, takeover
    assert takeover[attempt] != breach, f"{attempt}: {takeover[attempt]}"


def test_a_build_keeps_the_owners_its_dockerfile_gives(stack):
    context = write_context(os.path.join(stack.home, "ctx-owners"), dockerfile=(
        "FROM busybox\n"
        "RUN mkdir /owned && touch /owned/a /owned/b /owned/root && chown 1000:1000 /owned/a && chown 123:456 /owned/b\n"))
    result = build(stack, "-t", "owners:1", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    # Out of the build cache, it comes to the builder as a base from the image store, mounted
    # read-only. An image built on it: its base's files keep their owners in a step and in what
    # it keeps.
    stack.docker_ok("builder", "prune", "-af", timeout=120)
    context = write_context(os.path.join(stack.home, "ctx-owners-on"), dockerfile=(
        "FROM owners:1\n"
        "COPY --chown=2000:3000 hello.txt /copied\n"
        "RUN stat -c %u:%g /owned/a /owned/b /owned/root /bin /copied > /seen && touch /owned/c\n"))
    result = build(stack, "-t", "owners:2", context=context)
    assert result.returncode == 0, result.stdout + result.stderr
    paths = ["/owned/a", "/owned/b", "/owned/root", "/bin"]
    expected = ["1000:1000", "123:456", "0:0", "0:0"]
    assert stack.docker_ok("run", "--rm", "owners:1", "stat", "-c", "%u:%g", *paths, timeout=120).split() == expected
    shown = stack.docker_ok("run", "--rm", "owners:2", "stat", "-c", "%u:%g", *paths, "/copied", "/owned/c", timeout=120)
    assert shown.split() == expected + ["2000:3000", "0:0"], shown
    assert stack.docker_ok("run", "--rm", "owners:2", "cat", "/seen", timeout=120).split() == expected + ["2000:3000"]


def test_the_builders_root_cannot_clear_nodev_or_nosuid_on_an_attached_image(stack):
    """A base image is attached to the builder for a build's run: its mount keeps nodev and nosuid."""
    context = write_context(os.path.join(stack.home, "ctx-held"), dockerfile="FROM busybox\nRUN sleep 20\n")
    building = subprocess.Popen(["docker", "build", "--no-cache", context], env=dict(stack.env, DOCKER_BUILDKIT="0"),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        attached = []
        deadline = time.monotonic() + 120
        while not attached:
            assert time.monotonic() < deadline and building.poll() is None, building.stdout.read()
            for _, lines in builderd_mountinfo():
                if any(m[4].startswith(stack.home) for m in lines):
                    attached = [m[4] for m in lines if "/storage/bases/" in m[4] and "/mounts/" in m[4]]
            time.sleep(0.2)
        seen = take_builder(stack, attached[0])
        # Locked flags: refused, not missed.
        assert seen.get("attached-nodev") == "Operation not permitted", seen
        assert seen.get("attached-nosuid") == "Operation not permitted", seen
    finally:
        try:
            building.wait(timeout=180)
        except subprocess.TimeoutExpired:
            building.kill()
            building.wait()
