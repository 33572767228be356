"""Stops as clients make them: wait during a stop, a stop during a restart loop, exit codes and
restart policies (with their restart counts) across a server killed and started again, a stop
of a restart the new server has not made yet, and prune's answer."""

import concurrent.futures
import datetime
import random
import signal
import subprocess
import threading
import time

import pytest

from lifecycle_support import DOCKER, IMAGE, eventually

# Catches TERM, takes a second over it, then ends with 7.
TRAPS_TERM = ["sh", "-c", "trap 'sleep 1; exit 7' TERM; while true; do sleep 0.1; done"]


def started_at(stack, name):
    text = stack.inspect(name)["State"]["StartedAt"]
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() if text else 0


@pytest.mark.parametrize("client", ["cli", "docker-py"])
def test_wait_during_a_stop_gives_the_code_the_stop_ends_with(stack, client):
    name = f"wait-stop-{client}"
    stack.ok("run", "-d", "--name", name, IMAGE, *TRAPS_TERM)
    try:
        stopper = threading.Thread(target=stack.ok, args=("stop", "-t", "10", name), daemon=True)
        stopper.start()
        time.sleep(0.3)  # the container is stopping: it has caught TERM and not yet ended
        if client == "cli":
            assert stack.ok("wait", name, timeout=60) == "7"
        else:
            assert stack.sdk().containers.get(name).wait(timeout=60)["StatusCode"] == 7
        stopper.join(60)
        assert stack.inspect(name)["State"]["ExitCode"] == 7
    finally:
        stack.docker("rm", "-f", name)


def test_stop_during_a_restart_loop_leaves_the_container_stopped(stack):
    # Runs of 0.2 s that end with 1, restarted after 100, 200, 400 ms: a stop at any moment
    # of the loop (a run, a back-off, a restart under way) ends it.
    stack.ok("create", "--name", "loop", "--restart", "always", IMAGE, "sh", "-c", "sleep 0.2; exit 1")
    rng = random.Random(30)
    try:
        for round_ in range(20):
            stack.ok("start", "loop")
            time.sleep(rng.uniform(0, 1.2))
            stack.ok("stop", "-t", "1", "loop")
            assert stack.inspect("loop")["State"]["Running"] is False, f"round {round_}: running after the stop"
            time.sleep(1)
            state = stack.inspect("loop")["State"]
            assert state["Running"] is False and state["Status"] == "exited", f"round {round_}: {state}"
    finally:
        stack.docker("rm", "-f", "loop")


def test_exit_codes_and_restart_policies_across_a_killed_server(stack):
    names = ["gone3", "always", "onfail", "us-ended", "us-stopped", "no-policy"]
    # Each runs 4 s and ends while no server watches it.
    runs = {
        "gone3": [],
        "always": ["--restart", "always"],
        "onfail": ["--restart", "on-failure:5"],
        "us-ended": ["--restart", "unless-stopped"],
        "no-policy": [],
    }
    try:
        for name, flags in runs.items():
            code = 3 if name in ("gone3", "onfail") else 0
            stack.ok("run", "-d", "--name", name, *flags, IMAGE, "sh", "-c", f"sleep 4; exit {code}")
        stack.ok("run", "-d", "--name", "us-stopped", "--restart", "unless-stopped", IMAGE, "sleep", "60")
        stack.ok("stop", "-t", "0", "us-stopped")
        stack.server.stop(sig=signal.SIGKILL)
        killed = time.time()
        time.sleep(4.5)
        stack.start_server()

        state = stack.inspect("gone3")["State"]
        assert state["Status"] == "exited" and state["ExitCode"] == 3
        assert state["FinishedAt"] != "0001-01-01T00:00:00Z"
        assert stack.ok("wait", "gone3", timeout=30) == "3"
        assert stack.sdk().containers.get("gone3").wait(timeout=30)["StatusCode"] == 3
        assert "Exited (3)" in stack.ok("ps", "-a", "--filter", "name=gone3", "--format", "{{.Status}}")

        # Started again as their policies say, by the new server.
        for name in ("always", "onfail", "us-ended"):
            eventually(lambda: started_at(stack, name) > killed, timeout=30, what=f"{name} started again")
        time.sleep(1)
        for name in ("us-stopped", "no-policy"):
            state = stack.inspect(name)["State"]
            assert state["Running"] is False and started_at(stack, name) < killed, name
        # "always" is watched by the new server: its next exit restarts it too.
        first = started_at(stack, "always")
        eventually(lambda: started_at(stack, "always") > first, timeout=30, what="always restarted by its policy")
    finally:
        stack.docker("rm", "-f", *names)


def test_a_used_up_on_failure_budget_and_its_count_hold_across_a_server_restart(stack):
    # Runs of 0.5 s that fail: two restarts, then the container stays exited.
    stack.ok("run", "-d", "--name", "budget", "--restart", "on-failure:2", IMAGE, "sh", "-c", "sleep 0.5; exit 3")

    def used_up():
        record = stack.inspect("budget")
        return record["RestartCount"] == 2 and record["State"]["Status"] == "exited"

    try:
        eventually(used_up, timeout=30, what="two restarts, then exited")
        started = started_at(stack, "budget")
        stack.server.stop()
        stack.start_server()
        time.sleep(3)
        for record in (stack.inspect("budget"), stack.sdk().containers.get("budget").attrs):
            assert record["RestartCount"] == 2
            assert record["State"]["Status"] == "exited" and record["State"]["ExitCode"] == 3
        assert started_at(stack, "budget") == started
        # A client's start gives it a fresh budget.
        stack.ok("start", "budget")
        assert stack.inspect("budget")["RestartCount"] == 0
        eventually(used_up, timeout=30, what="two restarts after the client's start")
    finally:
        stack.docker("rm", "-f", "budget")


def test_a_stop_while_start_up_restarts_wait_keeps_the_container_stopped(stack):
    names = [f"queued-{i}" for i in range(6)]
    try:
        for name in names:
            stack.ok("run", "-d", "--name", name, "--restart", "unless-stopped", IMAGE, "sleep", "2")
        stack.server.stop(sig=signal.SIGKILL)
        time.sleep(3)  # they end while no server watches
        stack.start_server()
        # All at once, while the new server works through its restarts one after the other: a
        # stop of one still waiting is a stop like any other.
        def stop(name):
            return stack.server.request("POST", f"/containers/{name}/stop?t=0")[0]

        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            answers = dict(zip(names, pool.map(stop, names)))
        assert set(answers.values()) == {204}, answers
        time.sleep(2)
        for name in names:
            assert stack.inspect(name)["State"]["Running"] is False, name
        stopped = {name: started_at(stack, name) for name in names}
        stack.server.stop()
        stack.start_server()
        time.sleep(3)
        for name in names:
            state = stack.inspect(name)["State"]
            assert state["Running"] is False and started_at(stack, name) == stopped[name], (name, state)
    finally:
        stack.docker("rm", "-f", *names)


def test_prune_answers_docker_ids(stack):
    client = stack.sdk()
    made = [client.containers.create(IMAGE, "true", name=f"prune-{i}").id for i in range(2)]
    out = stack.ok("container", "prune", "-f")
    assert set(made) <= set(out.split()), out
    again = client.containers.create(IMAGE, "true", name="prune-py").id
    result = client.containers.prune()
    assert again in result["ContainersDeleted"]
    assert all(len(i) == 64 for i in result["ContainersDeleted"])
