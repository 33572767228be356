"""Process entry: command line, exit statuses, socket, Docker CLI context and signals."""

import json
import os
import re
import signal
import socket
import stat
import subprocess

import pytest

from conftest import DOCKER, Server, base_env, program

NO_HOST = ["--no-auto-start", "--no-check-compatibility"]


def run_keelbridge(args, env=None, timeout=60):
    return subprocess.run([program("keelbridge"), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_version_line(kb_home):
    r = run_keelbridge(["--version"], env=base_env(kb_home))
    assert r.returncode == 0
    m = re.fullmatch(r"keelbridge: ([0-9a-f]{7}) \(git commit: ([0-9a-f]{7})\)\n", r.stdout)
    assert m and m.group(1) == m.group(2), r.stdout
    # Nothing else ran: no socket directory, no context.
    assert os.listdir(kb_home) == []


def test_help_lists_the_options():
    r = run_keelbridge(["--help"])
    assert r.returncode == 0
    for text in ["--no-check-compatibility", "--no-auto-start", "--no-docker-context", "--volume-sync",
                 "ipv4[:port]|auto", "Show version"]:
        assert text in r.stdout


@pytest.mark.parametrize("args,message", [
    (["--dns-upstream", "dns.example"],
     "Invalid --dns-upstream: 'dns.example' is not an IPv4 address (hostnames and IPv6 are not supported); "
     "expected <ipv4>[:port] or 'auto'"),
    (["--version", "--dns-upstream", "8.8.8.8:70000"],
     "Invalid --dns-upstream: '70000' is not a valid port; expected a number between 1 and 65535"),
    (["--no-such-option"], "no-such-option"),
])
def test_usage_errors_exit_64(args, message):
    r = run_keelbridge(args)
    assert r.returncode == 64
    assert message in r.stderr
    assert r.stdout == ""


def test_missing_home_fails_before_creating_anything(kb_home):
    env = base_env(kb_home)
    del env["HOME"]
    r = run_keelbridge(NO_HOST, env=env)
    assert r.returncode not in (0, 1, 64)
    assert "missingHomeDirectory" in r.stderr
    assert os.listdir(kb_home) == []


def test_socket_directory_and_modes(keelbridge):
    directory = os.path.join(keelbridge.home, ".keelbridge")
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    st = os.stat(keelbridge.socket_path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o666


def test_docker_cli_sees_the_context(keelbridge):
    r = subprocess.run([DOCKER, "context", "inspect", "keelbridge"], env=keelbridge.env,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    [context] = json.loads(r.stdout)
    assert context["Name"] == "keelbridge"
    assert context["Endpoints"]["docker"]["Host"] == "unix://" + keelbridge.socket_path
    assert context["Endpoints"]["docker"]["SkipTLSVerify"] is False
    assert "Docker context 'keelbridge' ready — run: docker context use keelbridge" in keelbridge.output()


def test_no_docker_context_switch(kb_home):
    server = Server(kb_home, NO_HOST + ["--no-docker-context"])
    try:
        assert not os.path.exists(os.path.join(kb_home, ".docker"))
    finally:
        assert server.stop() == 0


def test_unknown_volume_sync_warns(kb_home):
    server = Server(kb_home, NO_HOST + ["--volume-sync", "fast"])
    server.stop()
    assert "warning: unknown --volume-sync value 'fast', falling back to nosync" in server.output()


def test_stale_socket_removed_and_signals_end_with_status_zero(kb_home):
    for sig in (signal.SIGTERM, signal.SIGINT):
        # A socket file that nobody listens on (a server that was killed) is replaced.
        path = os.path.join(kb_home, ".keelbridge", "container.sock")
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(path)
        stale.close()
        server = Server(kb_home, NO_HOST)
        assert server.stop(sig) == 0
        assert not os.path.lexists(server.socket_path), "a clean exit removes the socket file"


def test_fake_tool_version_mismatch_is_reported(kb_home, tmp_path):
    tool = tmp_path / "container"
    marker = tmp_path / "started"
    tool.write_text(f"#!/bin/sh\n[ \"$1\" = --version ] && echo 'container CLI version 1.7.0' && exit 0\n"
                    f"touch {marker}\nexit 0\n")
    tool.chmod(0o755)
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin"}
    server = Server(kb_home, ["--no-check-compatibility"], env=env)
    server.stop()
    out = server.output()
    assert (f"[ WARN ] {tool} reports container 1.7.0, but this keelbridge expects 1.6.1 — not starting the "
            "service automatically.\n         Run `container system start` yourself") in out
    assert not marker.exists()


def test_host_service_checks_with_the_stand_in(keelbridge, host_service):
    if host_service is None:
        pytest.skip("the host-service daemon is not built")
    out = keelbridge.output()
    assert "✅ Apple Container versions match: client 1.6.1 == server 1.6.1" in out
    assert "✅ Apple Container compatibility check passed" in out
    assert "[ INFO ]" not in out and "[ WARN ]" not in out, "the running service needs no start"


def test_auto_start_starts_the_stand_in(kb_home):
    from conftest import HostService
    if not HostService.available():
        pytest.skip("the host-service daemon is not built")
    server = Server(kb_home, [])
    try:
        out = server.output()
        assert "[ INFO ] Apple Container service not running — attempting to start it...\n" in out
        assert "[ INFO ] Apple Container service started\n" in out
        assert "✅ Apple Container compatibility check passed" in out
    finally:
        server.stop()
        HostService(kb_home).stop_unconditionally()
