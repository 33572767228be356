"""A two-service project of Debian's docker-compose (1.29) against keelbridge on the host-service
stand-in: it comes up on its own network, one service fetches a page from the other by service
name and by short container ID, and ps, exec, restart and down work."""

import importlib.util
import json
import os
import shutil
import subprocess
import tempfile

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)

COMPOSE = "/usr/bin/docker-compose"
PROJECT = "kbc"
PAGE = "hello-from-web"

# The fixture image is already there: nothing is pulled or built.
COMPOSE_FILE = f"""\
version: "2.4"
services:
  web:
    image: busybox
    command: ["sh", "-c", "mkdir -p /www && echo {PAGE} > /www/index.html && exec httpd -f -p 80 -h /www"]
  client:
    image: busybox
    command: ["sleep", "600"]
"""


@pytest.fixture(scope="module")
def stack():
    if not os.path.exists(COMPOSE):
        pytest.skip("docker-compose not installed")
    with shared.busybox_stack(server_env={"KEELBRIDGE_DNS_PORT": str(shared.free_udp_port())}) as parts:
        yield shared.DockerStack(*parts)


@pytest.fixture
def project(stack):
    directory = tempfile.mkdtemp(prefix="kbc", dir="/tmp")
    with open(os.path.join(directory, "docker-compose.yml"), "w") as f:
        f.write(COMPOSE_FILE)
    env = dict(stack.env, COMPOSE_DOCKER_CLI_BUILD="0", DOCKER_BUILDKIT="0", COMPOSE_INTERACTIVE_NO_CLI="1")

    def compose(*args, timeout=180):
        result = subprocess.run([COMPOSE, "--ansi", "never", "-p", PROJECT, *args], cwd=directory, env=env,
                                capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, f"docker-compose {args}: {result.stdout} {result.stderr}"
        return result.stdout

    try:
        yield compose
    finally:
        subprocess.run([COMPOSE, "--ansi", "never", "-p", PROJECT, "down", "-t", "1"], cwd=directory, env=env,
                       capture_output=True, timeout=180)
        shutil.rmtree(directory, ignore_errors=True)


def fetch(compose, host):
    # (busybox-static's wget crashes on its own -T time-out option; compose's time-out bounds it.)
    return compose("exec", "-T", "client", "wget", "-q", "-O", "-", f"http://{host}/").strip()


def test_two_service_project(stack, project):
    project("up", "-d")
    network = f"{PROJECT}_default"
    web_id = project("ps", "-q", "web").strip()
    web = json.loads(stack.docker_ok("inspect", web_id))[0]
    aliases = web["NetworkSettings"]["Networks"][network]["Aliases"]
    assert "web" in aliases and web["Id"][:12] in aliases, aliases

    states = {line.split()[0]: line.split()[-1] for line in project("ps").splitlines()[2:] if line.strip()}
    assert states == {f"{PROJECT}_client_1": "Up", f"{PROJECT}_web_1": "Up"}, states
    assert fetch(project, "web") == PAGE
    assert fetch(project, web["Id"][:12]) == PAGE

    project("restart", "-t", "1")
    assert fetch(project, "web") == PAGE

    project("down", "-t", "1")
    assert stack.docker_ok("ps", "-aq", "--filter", f"label=com.docker.compose.project={PROJECT}").strip() == ""
    assert network not in stack.docker_ok("network", "ls", "--format", "{{.Name}}").split()
