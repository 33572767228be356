"""docker info, docker system df and the SDK's system calls against the host-service stand-in."""

import json

import pytest


def test_docker_info_reports_the_host_service(stack):
    stack.probe("create", "--id", "info-stopped", "--", "sleep", "1")
    info = json.loads(stack.docker_ok("info", "--format", "{{json .}}"))
    assert info["OSType"] == "linux"
    assert info["Containers"] >= 1
    assert info["ContainersPaused"] == 0
    assert info["Images"] >= 1
    assert info["NCPU"] > 0 and info["MemTotal"] > 0
    assert info["ServerVersion"]
    assert info["DockerRootDir"].endswith("com.apple.container")
    assert "registry.domain=docker.io" in info["Labels"]
    assert info["Warnings"] in (None, [])
    text = stack.docker_ok("info")
    assert "Server Version: " + info["ServerVersion"] in text


def test_sdk_version_info_and_ping(stack):
    client = stack.sdk()
    assert client.ping() is True
    version = client.version()
    assert version["ApiVersion"] == "1.51" and version["MinAPIVersion"] == "1.32"
    info = client.info()
    assert info["OSType"] == "linux"
    assert "OSVersion" not in info
    assert info["ContainersRunning"] + info["ContainersStopped"] <= info["Containers"]


def test_docker_system_df(stack):
    stack.probe("create", "--id", "df-one", "--", "sleep", "1")
    summary = stack.docker_ok("system", "df", "--format", "{{json .}}")
    rows = {row["Type"]: row for row in map(json.loads, summary.splitlines())}
    assert set(rows) == {"Images", "Containers", "Local Volumes", "Build Cache"}
    assert int(rows["Images"]["TotalCount"]) >= 1
    assert int(rows["Containers"]["TotalCount"]) >= 1

    verbose = stack.docker_ok("system", "df", "-v")
    assert "busybox" in verbose, verbose
    assert "df-one" in verbose


def test_sdk_df_and_type_filter(stack):
    client = stack.sdk()
    df = client.df()
    assert set(df) == {"LayersSize", "Images", "Containers", "Volumes", "BuildCache"}
    assert df["BuildCache"] == []
    busybox = [i for i in df["Images"] if "docker.io/library/busybox:latest" in i["RepoTags"]]
    assert busybox and busybox[0]["Size"] > 0
    assert df["LayersSize"] >= busybox[0]["Size"] // 2
    created = [c["Created"] for c in df["Containers"]]
    assert created == sorted(created, reverse=True)

    status, _, raw = stack.server.request("GET", "/system/df?type=container")
    assert status == 200 and list(json.loads(raw)) == ["Containers"]
    status, _, raw = stack.server.request("GET", "/system/df?type=image&type=bogus")
    assert status == 400 and json.loads(raw)["message"] == "unknown object type: bogus"


@pytest.mark.parametrize("args,message", [
    (("swarm", "init"), "Swarm is not supported in Apple container"),
    (("node", "ls"), "Swarm is not supported in Apple container"),
    (("plugin", "ls"), "Method GET to /plugins is not implemented by keelbridge at the moment"),
])
def test_swarm_and_plugin_commands_get_the_fixed_answers(stack, args, message):
    result = stack.docker(*args)
    assert result.returncode != 0
    assert "Error response from daemon: " + message in result.stderr
