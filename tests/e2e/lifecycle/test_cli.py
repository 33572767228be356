"""Lifecycle and queries through the real Docker CLI: ps with its flags and filters, inspect,
start, stop, kill, restart, rm, wait, prune, rename, update and the events they publish."""

import time

from lifecycle_support import IMAGE, ApiWait, EventReader, eventually


def names(output):
    return set(output.split())


def test_ps_flags_and_filters(stack):
    running = stack.ok("run", "-d", "--name", "ps-run", "--label", "tier=web", IMAGE, "sleep", "60")
    stack.ok("create", "--name", "ps-new", "--label", "tier=db", IMAGE, "true")
    stack.ok("run", "-d", "--name", "ps-done", IMAGE, "sh", "-c", "exit 2")
    eventually(lambda: stack.inspect("ps-done")["State"]["Status"] == "exited", what="ps-done exited")
    try:
        assert "ps-run" in names(stack.ok("ps", "--format", "{{.Names}}"))
        assert "ps-done" not in names(stack.ok("ps", "--format", "{{.Names}}"))
        assert {"ps-run", "ps-new", "ps-done"} <= names(stack.ok("ps", "-a", "--format", "{{.Names}}"))
        assert running[:12] in stack.ok("ps", "-q").split()
        assert len(stack.ok("ps", "-n", "2", "-q").split()) == 2
        sized = stack.docker("ps", "-s", "--format", "{{.Names}}")
        assert sized.returncode == 0 and "ps-run" in sized.stdout
        line = stack.ok("ps", "-a", "--filter", "name=ps-done", "--format", "{{.Names}}|{{.Status}}|{{.State}}")
        assert line.startswith("ps-done|Exited (2) ") and line.endswith("|exited")
        assert names(stack.ok("ps", "-a", "--filter", "status=exited", "--format", "{{.Names}}")) >= {"ps-done"}
        assert "ps-run" not in names(stack.ok("ps", "-a", "--filter", "status=exited", "--format", "{{.Names}}"))
        assert names(stack.ok("ps", "-a", "--filter", "label=tier=db", "--format", "{{.Names}}")) == {"ps-new"}
        assert names(stack.ok("ps", "-a", "--filter", "id=" + running[:12], "--format", "{{.Names}}")) == {"ps-run"}
        assert "ps-new" in names(stack.ok("ps", "-a", "--filter", "status=created", "--format", "{{.Names}}"))
        assert "ps-run" in names(stack.ok("ps", "--filter", "health=none", "--format", "{{.Names}}"))
        assert stack.docker("ps", "--filter", "bogus=1").returncode != 0
    finally:
        stack.docker("rm", "-f", "ps-run", "ps-new", "ps-done")


def test_inspect_start_stop_kill_restart_and_events(stack):
    reader = EventReader(stack)
    try:
        # PID 1 gets only the signals it handles: this one ends with 9 on HUP.
        cid = stack.ok("create", "--name", "life", IMAGE, "sh", "-c",
                       "trap 'exit 9' HUP; while true; do sleep 0.2; done")
        state = stack.inspect("life")
        assert state["Id"] == cid and state["Name"] == "/life" and state["State"]["Status"] == "created"
        assert state["HostConfig"]["LogConfig"] == {"Type": "json-file", "Config": {}}
        assert state["HostConfig"]["RestartPolicy"]["Name"] == "no"
        stack.ok("start", "life")
        assert stack.inspect("life")["State"]["Running"] is True
        started = time.monotonic()
        stack.ok("stop", "-t", "1", "life")
        assert time.monotonic() - started < 30
        after = stack.inspect("life")["State"]
        assert after["Status"] == "exited" and after["FinishedAt"] != "0001-01-01T00:00:00Z"
        assert after["Dead"] is False, "an ordinary exit"
        eventually(lambda: reader.actions(cid).count("die") == 1, what="die of the stopped run")
        # Stopping a stopped container changes nothing.
        stack.ok("stop", "life")
        stack.ok("start", "life")
        stack.ok("kill", "-s", "HUP", "life")
        eventually(lambda: stack.inspect("life")["State"]["Status"] == "exited", what="killed by HUP")
        assert stack.inspect("life")["State"]["ExitCode"] == 9
        eventually(lambda: reader.actions(cid).count("die") == 2, what="die of the killed run")
        kill = stack.docker("kill", "life")
        assert kill.returncode != 0 and "is not running" in kill.stderr
        stack.ok("restart", "-t", "1", "life")
        assert stack.inspect("life")["State"]["Running"] is True
        stack.ok("rm", "-f", "life")
        assert stack.docker("inspect", "life").returncode != 0
        eventually(lambda: "destroy" in reader.actions(cid), what="destroy event")
        actions = reader.actions(cid)
        assert actions[0] == "create"
        assert "start" in actions and "die" in actions and "kill" in actions and "restart" in actions
        assert actions.index("start") < actions.index("die") < actions.index("destroy")
        with reader.lock:
            kills = [e for e in reader.events if e.get("id") == cid and e["Action"] == "kill"]
        assert kills[0]["Actor"]["Attributes"]["signal"] == "1"
        # Never more than one "die" per run.
        assert actions.count("die") <= 3
    finally:
        reader.stop()
        stack.docker("rm", "-f", "life")


def test_errors_of_unknown_and_running_containers(stack):
    for args in (["start", "nosuch"], ["stop", "nosuch"], ["container", "inspect", "nosuch"], ["rm", "nosuch"],
                 ["restart", "nosuch"], ["wait", "nosuch"]):
        result = stack.docker(*args)
        assert result.returncode != 0 and "nosuch" in result.stderr, args
    stack.ok("run", "-d", "--name", "busy", IMAGE, "sleep", "60")
    try:
        refused = stack.docker("rm", "busy")
        assert refused.returncode != 0 and "stop the container before removing" in refused.stderr
    finally:
        stack.ok("rm", "-f", "busy")


def test_wait_conditions(stack):
    stack.ok("run", "-d", "--name", "w-exit", IMAGE, "sh", "-c", "sleep 1; exit 7")
    assert stack.ok("wait", "w-exit", timeout=30) == "7"
    # not-running answers at once for a stopped container, by name or by short ID.
    cid = stack.inspect("w-exit")["Id"]
    started = time.monotonic()
    assert stack.ok("wait", cid[:12], timeout=30) == "7"
    assert time.monotonic() - started < 5
    # A created container that never ran is not running either.
    stack.ok("create", "--name", "w-new", IMAGE, "true")
    assert stack.ok("wait", "w-new", timeout=30) == "0"

    # next-exit waits for the next run, not the recorded one.
    waiter = ApiWait(stack, "w-exit", "next-exit")
    time.sleep(1.5)
    assert not waiter.done()
    stack.ok("start", "w-exit")
    assert waiter.get() == (200, {"StatusCode": 7})

    # removed answers once the container is gone.
    waiter = ApiWait(stack, "w-new", "removed")
    time.sleep(1)
    assert not waiter.done()
    stack.ok("rm", "w-new")
    assert waiter.get()[0] == 200

    # healthy without a health check answers 1 at once; an unknown condition reads as not-running.
    assert ApiWait(stack, "w-exit", "healthy").get() == (200, {"StatusCode": 1})
    assert ApiWait(stack, "w-exit", "Not-Running").get() == (200, {"StatusCode": 7})
    assert ApiWait(stack, "nosuch", "removed").get()[0] == 404
    stack.ok("rm", "-f", "w-exit")


def test_prune_with_label_and_until_filters(stack):
    reader = EventReader(stack)
    try:
        keep = stack.ok("create", "--name", "pr-keep", "--label", "keep=yes", IMAGE, "true")
        drop = stack.ok("create", "--name", "pr-drop", "--label", "keep=no", IMAGE, "true")
        live = stack.ok("run", "-d", "--name", "pr-live", "--label", "keep=no", IMAGE, "sleep", "60")
        # Nothing was created before an hour ago.
        out = stack.ok("container", "prune", "-f", "--filter", "until=1h")
        assert drop not in out
        # The removed containers are named by the Docker IDs every other answer shows.
        out = stack.ok("container", "prune", "-f", "--filter", "label=keep=no")
        assert drop in out.split() and keep not in out and live not in out and "pr-drop" not in out
        assert stack.docker("inspect", "pr-drop").returncode != 0
        assert stack.inspect("pr-keep")["Id"] == keep
        eventually(lambda: "destroy" in reader.actions(drop), what="destroy with the Docker ID")
        with reader.lock:
            assert any(e["Action"] == "prune" for e in reader.events)
        bad = stack.docker("container", "prune", "-f", "--filter", "status=exited")
        assert bad.returncode != 0 and "Invalid filter" in bad.stderr
    finally:
        reader.stop()
        stack.docker("rm", "-f", "pr-keep", "pr-drop", "pr-live")


def test_rename_and_update(stack):
    cid = stack.ok("create", "--name", "rn-old", IMAGE, "sleep", "60")
    stack.ok("rename", "rn-old", "rn-new")
    assert stack.inspect("rn-new")["Id"] == cid
    assert stack.docker("inspect", "rn-old").returncode != 0
    stack.ok("create", "--name", "rn-other", IMAGE, "true")
    clash = stack.docker("rename", "rn-new", "rn-other")
    assert clash.returncode != 0 and "already in use" in clash.stderr

    stack.ok("update", "--restart", "on-failure:2", "rn-new")
    assert stack.inspect(cid)["HostConfig"]["RestartPolicy"] == {"Name": "on-failure", "MaximumRetryCount": 2}
    memory = stack.docker("update", "--memory", "64m", "rn-new")
    assert memory.returncode != 0 and "fixed at create time" in memory.stderr
    stack.ok("start", "rn-new")
    ran = stack.docker("rename", "rn-new", "rn-third")
    assert ran.returncode != 0 and "never been started" in ran.stderr
    stack.ok("rm", "-f", "rn-new", "rn-other")


def test_pause_and_changes_answer_fixed_errors(stack):
    stack.ok("create", "--name", "fixed", IMAGE, "true")
    try:
        pause = stack.docker("pause", "fixed")
        assert pause.returncode != 0 and "Pausing container is not supported" in pause.stderr
        diff = stack.docker("diff", "fixed")
        assert diff.returncode != 0 and "is not implemented" in diff.stderr
    finally:
        stack.docker("rm", "fixed")
