"""A build step is confined as a container is: a static program run by a RUN step tries every way
out of its root it knows (leave_root.c) and reaches nothing of the builder's."""

import os
import re
import shutil
import subprocess
import uuid

import pytest

from test_build import build, builderd_mountinfo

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


def test_a_step_is_refused_user_namespaces_and_keyrings(stack):
    """A step holds no CAP_SYS_ADMIN: it is refused what a default container is
    (refused_calls.c), though the builder it runs in may make namespaces."""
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
                       "keyctl": "EPERM", "add_key": "EPERM", "request_key": "EPERM"}, text
