"""Containers' cgroups as the Docker CLI sees them: their own limits under /sys/fs/cgroup on this
host, and a round on a unified (v2) hierarchy: cgroup2 mounted over /sys/fs/cgroup in the private
mount namespace the stand-in runs in."""

import importlib.util
import os
import shutil
import signal
import subprocess
import threading

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

CGROUP = "/sys/fs/cgroup"
# A Debian root with openjdk-17-jre-headless, made once by tests/fixtures/make_debian_root.py
# (scripts/test runs it); the JVM's round skips without it, saying why.
JDK_ROOT = os.environ.get("KB_JDK_ROOTFS", "/var/cache/keelbridge/debian-jdk-pg.tar")


def missing_jdk_root():
    """Why there is no JDK root (None: there is one)."""
    if os.path.exists(JDK_ROOT):
        return None
    try:
        with open(JDK_ROOT + ".failed") as f:
            why = f.read().strip()
    except OSError:
        why = "it was never made: run tests/fixtures/make_debian_root.py (scripts/test does)"
    return f"NO JVM ROUND: no Debian root with a JVM at {JDK_ROOT}: {why}"


def unified_hierarchy():
    """Where this machine's cgroup2 hierarchy is mounted (None: nowhere)."""
    for path in (CGROUP, os.path.join(CGROUP, "unified")):
        if os.path.exists(os.path.join(path, "cgroup.controllers")):
            return path
    return None


def unified_here():
    return os.path.exists(os.path.join(CGROUP, "cgroup.controllers"))


def containers_of(parent):
    return [entry for entry in os.listdir(parent) if os.path.isdir(os.path.join(parent, entry))]


def service_cgroups(unified):
    return {name for name in os.listdir(unified) if name.startswith("hostservice-")}


class UnifiedHostService(shared.HostService):
    """The stand-in in a mount namespace of its own, where /sys/fs/cgroup is a cgroup2 mount."""

    def command(self, start):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                f'mount -t cgroup2 cgroup2 {CGROUP} && exec "$@"', "sh", *start]


def test_a_container_reads_its_own_limits():
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        if unified_here():
            files = ["memory.max", "cpu.max"]
            expected = ["67108864", "50000 100000"]
        else:
            files = ["memory/memory.limit_in_bytes", "cpu/cpu.cfs_quota_us"]
            expected = ["67108864", "50000"]
        paths = " ".join(f"{CGROUP}/{f}" for f in files)
        out = stack.docker_ok("run", "--rm", "-m", "64m", "--cpus", "0.5", "busybox", "sh", "-c",
                              f"cat {paths}; echo 1 > {CGROUP}/{files[0]} || echo read-only")
        assert out.split("\n") == expected + ["read-only", ""], out


def test_no_limits_nobody_asked_for():
    # As Docker Engine: no memory limit, no CPU quota, all the host's processors.
    if unified_here():
        files, expected = ["memory.max", "cpu.max", "cpuset.cpus.effective"], ["max", "max 100000"]
        with open(os.path.join(CGROUP, "cpuset.cpus.effective")) as f:
            expected.append(f.read().strip())
    else:
        files = ["memory/memory.limit_in_bytes", "cpu/cpu.cfs_quota_us", "cpuset/cpuset.cpus"]
        with open(os.path.join(CGROUP, "memory", "memory.limit_in_bytes")) as f:
            expected = [f.read().strip(), "-1"]
        with open(os.path.join(CGROUP, "cpuset", "cpuset.cpus")) as f:
            expected.append(f.read().strip())
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        out = stack.docker_ok("run", "--rm", "busybox", "cat", *(f"{CGROUP}/{f}" for f in files))
        assert out.splitlines() == expected, out


def test_an_oom_kill_is_told_and_kept():
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        state = "{{.State.ExitCode}} {{.State.OOMKilled}}"
        run = stack.docker("run", "--name", "oom", "-m", "32m", "busybox", "sh", "-c",
                           'x=$(head -c 100000000 /dev/zero | tr "\\0" a)')
        assert run.returncode == 137, run.stderr
        assert stack.docker("run", "--name", "plain", "busybox", "sh", "-c", "exit 137").returncode == 137
        assert stack.docker_ok("inspect", "-f", state, "oom", "plain").split("\n") == ["137 true", "137 false", ""]

        # docker start, then docker wait: the kill is in the record by the time the wait answers,
        # and the event stream tells "oom" before "die".
        actions = []
        events = subprocess.Popen([shared.DOCKER, "events", "--filter", "container=oom-started", "--format",
                                   "{{.Action}}"], env=stack.env, stdout=subprocess.PIPE, text=True)
        reader = threading.Thread(target=lambda: actions.extend(line.strip() for line in events.stdout), daemon=True)
        reader.start()
        try:
            stack.docker_ok("create", "--name", "oom-started", "-m", "32m", "--memory-swap", "32m", "busybox", "sh",
                            "-c", 'x=$(head -c 100000000 /dev/zero | tr "\\0" a)')
            stack.docker_ok("start", "oom-started")
            assert stack.docker_ok("wait", "oom-started", timeout=120).strip() == "137"
            assert stack.docker_ok("inspect", "-f", state, "oom-started").strip() == "137 true"
            assert shared.wait_until(lambda: "die" in actions, timeout=30), actions
        finally:
            events.terminate()
            events.wait(10)
        assert [a for a in actions if a in ("oom", "die")] == ["oom", "die"], actions

        # Across a restart of the stack; a later run that is not killed reads false.
        server.stop()
        host.stop()
        host.start()
        server = shared.Server(home, shared.server_args(host))
        try:
            stack = shared.DockerStack(home, host, server)
            assert stack.docker_ok("inspect", "-f", state, "oom").strip() == "137 true"
            stack.docker_ok("run", "--name", "fits", "-m", "32m", "busybox", "true")
            assert stack.docker_ok("inspect", "-f", state, "fits").strip() == "0 false"
        finally:
            server.stop()


def test_a_jvm_sees_its_limits():
    if missing_jdk_root():
        pytest.skip(missing_jdk_root())
    with shared.busybox_stack() as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        stack.docker_ok("import", JDK_ROOT, "jdk:latest", timeout=300)
        limits = ("--rm", "-m", "256m", "--cpus", "1.5", "jdk", "java")
        flags = stack.docker_ok("run", *limits, "-XX:+PrintFlagsFinal", "-version", timeout=120)
        heap = next(int(line.split()[3]) for line in flags.splitlines() if " MaxHeapSize " in line)
        # Ergonomics take half of a small container's memory (Docker Engine: 132120576).
        assert 64 << 20 < heap <= 128 << 20, heap
        system = stack.docker("run", *limits, "-XshowSettings:system", "-version", timeout=120)
        assert system.returncode == 0, system.stderr
        shown = system.stdout + system.stderr
        for line in ("Effective CPU Count: 2", "Memory Limit: 256.00M"):
            assert line in shown, shown
        assert "not found" not in shown, shown


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="needs root and unshare")
def test_a_unified_host():
    unified = unified_hierarchy()
    if unified is None:
        pytest.skip("no cgroup2 hierarchy on this machine")
    before = service_cgroups(unified)
    host_class = shared.HostService if unified == CGROUP else UnifiedHostService
    with shared.busybox_stack(host_class=host_class) as (home, host, server):
        stack = shared.DockerStack(home, host, server)
        run = stack.docker("run", "-d", "--name", "cg-v2", "-m", "64m", "busybox", "sleep", "3600")
        assert run.returncode == 0, run.stderr
        with open(os.path.join(unified, "cgroup.controllers")) as f:
            has_memory = "memory" in f.read().split()
        warned = "WARNING: Your kernel does not support memory limit capabilities" in run.stderr
        assert warned != has_memory, run.stderr

        ours = service_cgroups(unified) - before
        assert len(ours) == 1, ours
        parent = os.path.join(unified, ours.pop())
        assert len(os.listdir(parent)) > 0

        out = stack.docker_ok("exec", "cg-v2", "sh", "-c",
                              "head -c 4 /dev/urandom | wc -c; echo x > /dev/null && echo null-ok; "
                              "mknod /dev/lo b 7 0 && head -c 16 /dev/lo || echo loop-closed; "
                              "grep '^0::' /proc/self/cgroup; grep ' /sys/fs/cgroup ' /proc/mounts; "
                              "cat /sys/fs/cgroup/cgroup.procs | head -1; mkdir /sys/fs/cgroup/x || echo read-only")
        lines = out.splitlines()
        assert lines[:3] == ["4", "null-ok", "loop-closed"], out
        assert lines[3] == "0::/", out
        assert lines[4].split()[2] == "cgroup2" and "ro" in lines[4].split()[3].split(","), out
        assert lines[5:] == ["1", "read-only"], out

        stack.docker_ok("rm", "-f", "cg-v2")
        assert containers_of(parent) == []

        # A killed service leaves a running container's cgroup; its next start removes it.
        stack.docker_ok("run", "-d", "--name", "cg-v2-left", "busybox", "sleep", "3600")
        assert len(containers_of(parent)) == 1
        with open(os.path.join(home, "Library", "Application Support", "com.apple.container", "hostd.pid")) as f:
            hostd = int(f.read().strip())
        os.kill(hostd, signal.SIGKILL)
        assert shared.wait_until(lambda: not os.path.exists(f"/proc/{hostd}"), timeout=30)
        host.start()
        assert containers_of(parent) == []

        stack.docker_ok("run", "-d", "--name", "cg-v2-running", "busybox", "sleep", "3600")
        host.stop()
        assert not os.path.exists(parent)
