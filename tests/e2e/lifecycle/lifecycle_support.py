"""Helpers of the lifecycle suite: the stack (host service, keelbridge, busybox image), the
Docker CLI with DOCKER_HOST, the SDK, a `docker events` reader and polling."""

import importlib.util
import json
import os
import subprocess
import threading
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("kb_e2e_shared", os.path.join(os.path.dirname(_here), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)
_events_spec = importlib.util.spec_from_file_location(
    "kb_e2e_events_support", os.path.join(os.path.dirname(_here), "events", "events_support.py"))
_events = importlib.util.module_from_spec(_events_spec)
_events_spec.loader.exec_module(_events)
DOCKER = shared.DOCKER
IMAGE = "busybox:latest"


fixture_image = shared.fixture_image


def eventually(predicate, timeout=30, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"{what} not reached within {timeout}s")


class Stack:
    def __init__(self, home, host):
        self.home = home
        self.host = host
        self.server = None
        self.start_server()

    def start_server(self):
        self.server = shared.Server(self.home, shared.server_args(self.host))
        self.env = dict(self.server.env, DOCKER_HOST="unix://" + self.server.socket_path)

    def docker(self, *args, timeout=60):
        return subprocess.run([DOCKER, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def ok(self, *args, timeout=60):
        result = self.docker(*args, timeout=timeout)
        assert result.returncode == 0, f"docker {args}: {result.stdout} {result.stderr}"
        return result.stdout.strip()

    def inspect(self, name):
        return json.loads(self.ok("inspect", name))[0]

    def sdk(self):
        import docker
        return docker.DockerClient(base_url="unix://" + self.server.socket_path, version="auto", timeout=60)


class ApiWait:
    """POST /containers/{name}/wait?condition=... on a thread (the CLI has no --condition)."""

    def __init__(self, stack, name, condition):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(stack.server.socket_path, name, condition), daemon=True)
        self.thread.start()

    def _run(self, socket_path, name, condition):
        conn = shared.UnixHTTPConnection(socket_path, timeout=120)
        try:
            conn.request("POST", f"/containers/{name}/wait?condition={condition}")
            resp = conn.getresponse()
            self.result = (resp.status, json.loads(resp.read() or b"null"))
        finally:
            conn.close()

    def done(self):
        return not self.thread.is_alive()

    def get(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "wait did not answer"
        return self.result


class EventReader(_events.EventReader):
    """The events suite's `docker events` reader, with the container actions by ID."""

    def __init__(self, stack, *args):
        super().__init__(stack, *args)
        time.sleep(0.5)  # subscribed before the test acts

    def actions(self, container_id):
        with self.lock:
            return [e["Action"] for e in self.events if e.get("Type") == "container" and e.get("id") == container_id]
