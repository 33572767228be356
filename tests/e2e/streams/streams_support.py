"""Helpers of the streams suite: the shared e2e helpers, containers made and started through
the host-service probe, and a waiting loop."""

import importlib.util
import json
import os
import subprocess
import time

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)
DOCKER = shared.DOCKER
program = shared.program


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Stack:
    def __init__(self, home, host, server):
        self.home = home
        self.host = host
        self.server = server
        self.env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)

    def docker(self, *args, timeout=60, input=None):
        return subprocess.run([DOCKER, *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                              input=input)

    def probe(self, *args, timeout=60):
        result = subprocess.run([program("hostservice-probe"), *args], env=self.host.env, capture_output=True,
                                text=True, timeout=timeout)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def run_container(self, name, *command, tty=False, detach=True):
        """A container made and started on the host service; with detach False the call waits
        until its command has ended."""
        flags = ["--tty"] if tty else []
        if detach:
            assert "created" in self.probe("create", "--id", name, *flags, "--", *command), name
            assert "started" in self.probe("start", "--id", name), name
        else:
            self.probe("run", "--id", name, *flags, "--", *command)

    def api(self):
        import docker
        return docker.APIClient(base_url="unix://" + self.server.socket_path, version="1.41", timeout=60)
