import os
import shutil
import subprocess
import tempfile
import time

from conftest import Host, fixture_image, wait_until


def test_version_status_and_start_twice(host):
    version = host.container("--version").stdout
    assert "1.6.1" in version
    assert host.container("system", "start").returncode == 0  # already running: harmless
    status = host.container("system", "status").stdout
    assert "running" in status and host.data in status


def test_a_daemon_that_ends_while_starting_is_reported_at_once():
    """`container system start` tells why the daemon ended before it served (here: a file where
    its networks directory belongs), at once rather than after its whole wait for an answer."""
    h = Host(tempfile.mkdtemp(prefix="kb", dir="/tmp"))
    try:
        os.makedirs(h.data)
        open(os.path.join(h.data, "networks"), "w").close()
        begun = time.monotonic()
        result = h.container("system", "start", check=False, timeout=60)
        assert time.monotonic() - begun < 10
        assert result.returncode == 1, result
        assert "ended while starting" in result.stderr and "networks" in result.stderr, result.stderr
    finally:
        h.container("system", "stop", check=False)
        shutil.rmtree(h.home, ignore_errors=True)


def ended(pid):
    """True once process `pid` is gone (or a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_stop_finds_the_service_by_its_lock_without_a_pid_file():
    """A pid file that is missing (a full host cannot write it) or names another process: the
    stop finds the service by the lock it holds, stops it, and ends nothing else."""
    h = Host(tempfile.mkdtemp(prefix="kb", dir="/tmp"))
    bystander = subprocess.Popen(["sleep", "600"])
    try:
        for written in (None, f"{bystander.pid}\n"):
            h.container("system", "start")
            pid_file = os.path.join(h.data, "hostd.pid")
            with open(pid_file) as f:
                daemon = int(f.read())
            if written is None:
                os.remove(pid_file)
            else:
                with open(pid_file, "w") as f:
                    f.write(written)
            h.container("system", "stop")
            assert wait_until(lambda: ended(daemon), timeout=10), written
            assert h.container("system", "status", check=False).returncode != 0, written
            assert bystander.poll() is None, written
    finally:
        h.container("system", "stop", check=False)
        bystander.kill()
        bystander.wait()
        shutil.rmtree(h.home, ignore_errors=True)


def test_run_with_pipes_exit_status_and_log(host):
    result = host.probe("run", "--id", "pipes1", "--", "sh", "-c", "echo out; echo err >&2; exit 3")
    assert result == {"stdout": "out\n", "stderr": "err\n", "exit": 3}
    log = host.probe("logs", "--id", "pipes1")["log"]
    assert "out\n" in log and "err\n" in log
    assert host.probe("wait", "--id", "pipes1")["exit"] == 3
    snapshot = host.probe("get", "--id", "pipes1")
    assert snapshot["status"] == "stopped"
    assert "startedDate" in snapshot


def test_terminal_sees_resize(host):
    result = host.probe("resize", "--id", "tty1", "--tty", "--", "sh", "-c", "stty size; sleep 1; stty size")
    assert "40 120" in result["stdout"], result


def test_process_in_running_container_sees_only_its_processes(host):
    assert "created" in host.probe("create", "--id", "ps1", "--", "sleep", "60")
    assert "started" in host.probe("start", "--id", "ps1")
    result = host.probe("exec", "--id", "ps1", "--", "ps")
    assert result["exit"] == 0
    rows = [line.split() for line in result["stdout"].strip().splitlines()[1:]]
    commands = sorted(" ".join(row[2:]) for row in rows)
    assert commands == ["ps", "sleep 60"], result
    missing = host.probe("exec", "--id", "ps1", "--", "no-such-program")
    assert "failed to find target executable" in missing["error"]["message"]
    stats = host.probe("stats", "--id", "ps1")
    assert stats["numProcesses"] >= 1
    assert host.probe("disk-usage", "--id", "ps1")["containerSize"] > 0
    assert "stopped" in host.probe("stop", "--id", "ps1")
    assert host.probe("get", "--id", "ps1")["status"] == "stopped"


def test_auto_remove_container_is_gone_after_exit(host):
    result = host.probe("run", "--id", "auto1", "--auto-remove", "--", "true")
    assert result["exit"] == 0
    assert wait_until(lambda: host.probe("get", "--id", "auto1").get("error", {}).get("code") == "notFound")


def test_a_late_waiter_of_an_auto_removed_container_gets_its_exit_status(host):
    for i in range(5):
        id = f"late{i}"
        result = host.probe("run", "--id", id, "--auto-remove", "--", "sh", "-c", "exit 5")
        assert result["exit"] == 5, result
        assert wait_until(lambda: host.probe("get", "--id", id).get("error", {}).get("code") == "notFound")
        assert host.probe("wait", "--id", id)["exit"] == 5


def test_names_unknown_ids_and_clashes(host):
    assert host.probe("get", "--id", "never-made")["error"]["code"] == "notFound"
    assert "created" in host.probe("create", "--id", "clash1", "--", "true")
    assert host.probe("create", "--id", "clash1", "--", "true")["error"]["code"] == "exists"
    assert host.probe("create", "--id", "-bad", "--", "true")["error"]["code"] == "invalidArgument"
    assert host.probe("create", "--id", "noimg", "--image", "docker.io/library/absent:1", "--", "true")["error"]["code"] == "notFound"
    assert "deleted" in host.probe("delete", "--id", "clash1")
    assert host.probe("get", "--id", "clash1")["error"]["code"] == "notFound"


def test_zstd_layers_unpack(host):
    host.container("image", "load", "--input",
                   fixture_image("busybox-zstd", "docker.io/library/bbzstd:latest", "zstd"))
    result = host.probe("run", "--id", "zstd1", "--image", "docker.io/library/bbzstd:latest", "--", "cat", "/etc/hostname")
    assert result["stdout"] == "busybox\n"


def test_ostrel_node(host):
    node = lambda *a: host.run("ostrel-node", *a, check=False)
    r = node("version", "extra")
    assert (r.returncode, r.stdout) == (0, "ostrel-node 0.1.0 (container 1.7.1)\n")
    r = node()
    assert (r.returncode, r.stderr) == (2, "usage: ostrel-node start <id>... | stop <id>... | version\n")
    r = node("stop")
    assert (r.returncode, r.stderr) == (2, "usage: ostrel-node stop <id>...\n")
    r = node("Start", "x")
    assert r.returncode == 2 and r.stderr.startswith("ostrel-node: unknown command 'Start'. usage:")

    assert "created" in host.probe("create", "--id", "node1", "--", "sleep", "60")
    assert "created" in host.probe("create", "--id", "node2", "--", "sleep", "60")
    r = node("start", "node1", "node2", "node1")
    assert (r.returncode, r.stdout) == (0, "started node1\nstarted node2\nstarted node1\n")
    assert host.probe("get", "--id", "node1")["status"] == "running"
    r = node("stop", "node1", "missing", "node2")
    assert r.returncode == 1
    assert r.stdout == "stopped node1\nstopped node2\n"
    assert r.stderr.startswith("ostrel-node stop failed for missing: notFound")
    assert r.stderr.endswith("\n") and r.stderr.count("\n") == 1
    assert host.probe("get", "--id", "node2")["status"] == "stopped"


def test_daemon_restart_reports_containers_stopped(host):
    assert "created" in host.probe("create", "--id", "keep1", "--", "sleep", "60")
    assert "started" in host.probe("start", "--id", "keep1")
    host.container("system", "stop")
    assert host.container("system", "status", check=False).returncode != 0
    assert host.probe("get", "--id", "keep1")["error"]["code"] == "interrupted"
    host.container("system", "start")
    assert host.probe("get", "--id", "keep1")["status"] == "stopped"
    result = host.probe("run", "--id", "after1", "--", "sh", "-c", "echo again")
    assert result["stdout"] == "again\n"
