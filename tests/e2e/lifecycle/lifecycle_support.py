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
DOCKER = shared.DOCKER
IMAGE = "busybox:latest"


def fixture_image():
    directory = shared.FIXTURE_DIR or os.path.join("/tmp", "kb-fixtures")
    archive = os.path.join(directory, "busybox-oci.tar")
    if not os.path.exists(archive):
        os.makedirs(directory, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(shared.SOURCE_DIR, "tests", "fixtures", "make_busybox_image.py"),
                        directory, "--name", "busybox-oci", "--reference", "docker.io/library/busybox:latest"],
                       check=True, capture_output=True)
    return archive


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


class EventReader:
    """Reads `docker events --format '{{json .}}'` lines on a thread until stopped."""

    def __init__(self, stack, *args):
        self.proc = subprocess.Popen([DOCKER, "events", "--format", "{{json .}}", *args], env=stack.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.5)

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                with self.lock:
                    self.events.append(json.loads(line))

    def actions(self, container_id):
        with self.lock:
            return [e["Action"] for e in self.events if e.get("Type") == "container" and e.get("id") == container_id]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
