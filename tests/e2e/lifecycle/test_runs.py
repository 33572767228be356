"""Runs watched to their end: restart policies with back-off, health checks, automatic
removal, docker-py, and a server killed and started again while containers run."""

import signal
import subprocess
import time

import os

from lifecycle_support import DOCKER, IMAGE, ApiWait, EventReader, eventually


def test_on_failure_restarts_up_to_its_maximum(stack):
    stack.ok("run", "-d", "--name", "rp-fail", "--restart", "on-failure:3", IMAGE, "sh", "-c", "exit 1")
    eventually(lambda: stack.inspect("rp-fail")["RestartCount"] == 3, timeout=30, what="three restarts")
    time.sleep(2)
    state = stack.inspect("rp-fail")
    assert state["RestartCount"] == 3
    assert state["State"]["Status"] == "exited" and state["State"]["ExitCode"] == 1
    stack.ok("rm", "rp-fail")


def test_always_restarts_with_back_off_until_stopped(stack):
    reader = EventReader(stack)
    try:
        cid = stack.ok("run", "-d", "--name", "rp-always", "--restart", "always", IMAGE, "true")
        eventually(lambda: reader.actions(cid).count("start") >= 5, timeout=30, what="five runs")
        starts = []
        with reader.lock:
            starts = [e["timeNano"] for e in reader.events if e.get("id") == cid and e["Action"] == "start"]
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        # The delays double: 100, 200, 400, 800 ms between the runs.
        assert gaps[3] > gaps[0]
        assert "restart" not in reader.actions(cid)
        stack.ok("stop", "-t", "1", "rp-always")
        time.sleep(2)
        count = stack.inspect("rp-always")["RestartCount"]
        time.sleep(2)
        assert stack.inspect("rp-always")["RestartCount"] == count
        assert stack.inspect("rp-always")["State"]["Status"] == "exited"
    finally:
        reader.stop()
        stack.docker("rm", "-f", "rp-always")


def test_health_checks_reach_healthy_and_unhealthy(stack):
    reader = EventReader(stack)
    try:
        stack.ok("run", "-d", "--name", "hc-good", "--health-cmd", "true", "--health-interval", "1s",
                        IMAGE, "sleep", "60")
        stack.ok("run", "-d", "--name", "hc-bad", "--health-cmd", "exit 3", "--health-interval", "1s",
                 "--health-retries", "2", IMAGE, "sleep", "60")
        eventually(lambda: stack.inspect("hc-good")["State"]["Health"]["Status"] == "healthy", what="healthy")
        eventually(lambda: stack.inspect("hc-bad")["State"]["Health"]["Status"] == "unhealthy", what="unhealthy")
        health = stack.inspect("hc-bad")["State"]["Health"]
        assert health["FailingStreak"] >= 2
        assert health["Log"] and all(entry["ExitCode"] == 3 for entry in health["Log"])
        assert len(stack.inspect("hc-good")["State"]["Health"]["Log"]) <= 5
        assert "(healthy)" in stack.ok("ps", "--filter", "name=hc-good", "--format", "{{.Status}}")
        assert stack.ok("ps", "--filter", "health=unhealthy", "--format", "{{.Names}}") == "hc-bad"
        assert ApiWait(stack, "hc-good", "healthy").get() == (200, {"StatusCode": 0})
        # Health events name the container by its host-service ID (its name here).
        eventually(lambda: "health_status: healthy" in reader.actions("hc-good"), what="health_status event")
    finally:
        reader.stop()
        stack.docker("rm", "-f", "hc-good", "hc-bad")
    # The loops ended with their containers: a new container of the same name starts afresh.
    stack.ok("run", "-d", "--name", "hc-bad", IMAGE, "sleep", "60")
    time.sleep(1.5)
    assert "Health" not in stack.inspect("hc-bad")["State"]
    stack.ok("rm", "-f", "hc-bad")


def test_run_rm_removes_the_container_and_its_anonymous_volumes(stack):
    reader = EventReader(stack)
    try:
        cid = stack.ok("run", "-d", "--rm", "--name", "auto-rm", "-v", "/data", IMAGE, "sh", "-c", "sleep 1")
        volumes = [m["Name"] for m in stack.inspect(cid)["Mounts"] if m["Type"] == "volume"]
        assert volumes
        eventually(lambda: "destroy" in reader.actions(cid), timeout=30, what="destroy of the --rm container")
        actions = reader.actions(cid)
        assert actions.count("die") == 1 and actions.index("die") < actions.index("destroy")
        assert stack.docker("inspect", cid).returncode != 0
        store = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "volumes")
        eventually(lambda: not any(os.path.exists(os.path.join(store, v)) for v in volumes), what="volume removed")
    finally:
        reader.stop()


def test_a_missing_executable_exits_127_from_run_and_exec(stack):
    # The CLI turns a failed start into 127 by the words of the failure.
    for command in ("nosuchcmd", "/bin/nosuchcmd"):
        r = stack.docker("run", "--rm", IMAGE, command)
        assert r.returncode == 127, r.stdout + r.stderr
        assert "failed to find target executable" in r.stderr
    assert "executable file not found in $PATH" in stack.docker("run", "--rm", IMAGE, "nosuchcmd").stderr
    stack.ok("run", "-d", "--name", "no-exec", IMAGE, "sleep", "60")
    try:
        # (the failure comes in the output stream, as with Docker Engine)
        r = stack.docker("exec", "no-exec", "nosuchcmd")
        assert r.returncode == 127 and "executable file not found in $PATH" in r.stdout, r.stdout + r.stderr
    finally:
        stack.docker("rm", "-f", "no-exec")


def test_parallel_runs_keep_every_exit_code(stack):
    count = 10
    procs = [subprocess.Popen([DOCKER, "run", "-d", "--name", f"par-{i}", IMAGE, "sh", "-c", f"exit {i}"],
                              env=stack.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(count)]
    for p in procs:
        p.communicate(timeout=120)
        assert p.returncode == 0
    for i in range(count):
        assert stack.ok("wait", f"par-{i}", timeout=60) == str(i)
    stack.ok("rm", *[f"par-{i}" for i in range(count)])


def test_sdk_run_list_wait_and_remove(stack):
    client = stack.sdk()
    container = client.containers.run(IMAGE, "sleep 30", detach=True, name="sdk-run")
    try:
        assert container.status in ("created", "running")
        assert any(c.name == "sdk-run" for c in client.containers.list())
        container.reload()
        assert container.attrs["HostConfig"]["LogConfig"]["Type"] == "json-file"
        container.kill()
        assert container.wait(timeout=30)["StatusCode"] != 0
        assert all(c.name != "sdk-run" for c in client.containers.list())
    finally:
        container.remove(force=True)
    # The SDK's first example: run, wait, read the output, remove.
    assert client.containers.run(IMAGE, "echo hello", name="sdk-echo", remove=True) == b"hello\n"
    assert all(c.name != "sdk-echo" for c in client.containers.list(all=True))
    one = client.containers.create(IMAGE, "sh -c 'exit 4'", name="sdk-wait")
    one.start()
    assert one.wait(timeout=30)["StatusCode"] == 4
    one.remove(v=True)


def test_server_killed_and_restarted_while_containers_run(stack):
    stack.ok("run", "-d", "--name", "survivor", IMAGE, "sh", "-c", "sleep 6; exit 5")
    stack.ok("run", "-d", "--name", "phoenix", "--restart", "always", IMAGE, "sh", "-c", "sleep 3")
    stack.server.stop(sig=signal.SIGKILL)
    stack.start_server()
    try:
        # The new server watches the runs it found: the exit code is recorded and "always"
        # restarts the container after its exit.
        assert stack.ok("wait", "survivor", timeout=60) == "5"
        assert stack.inspect("survivor")["State"]["ExitCode"] == 5
        eventually(lambda: stack.inspect("phoenix")["RestartCount"] >= 1, timeout=30, what="restart after adoption")
    finally:
        stack.docker("rm", "-f", "survivor", "phoenix")


def test_kill_answers_once_the_container_has_exited(stack):
    client = stack.sdk()
    for attempt in range(5):
        container = client.containers.create(IMAGE, "sleep 60", name=f"kill-{attempt}")
        container.start()
        container.kill()
        container.reload()
        assert container.attrs["State"]["Running"] is False, attempt
        assert container.attrs["State"]["ExitCode"] == 137, attempt
        container.remove()
    stack.ok("run", "-d", "--name", "kill-cli", IMAGE, "sleep", "60")
    stack.ok("kill", "kill-cli")
    stack.ok("rm", "kill-cli")
