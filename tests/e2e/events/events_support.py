"""Helpers of the events suite: the Docker CLI with DOCKER_HOST, the SDK, the host-service
tools that change containers behind the server's back, and a `docker events` reader."""

import importlib.util
import json
import os
import subprocess
import threading
import time

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)
DOCKER = shared.DOCKER
program = shared.program


fixture_image = shared.fixture_image


class Stack:
    def __init__(self, home, host, server):
        self.home = home
        self.host = host
        self.server = server
        self.env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)

    def docker(self, *args, timeout=60):
        result = subprocess.run([DOCKER, *args], env=self.env, capture_output=True, text=True, timeout=timeout)
        return result

    def docker_ok(self, *args, timeout=60):
        result = self.docker(*args, timeout=timeout)
        assert result.returncode == 0, f"docker {args}: {result.stdout} {result.stderr}"
        return result.stdout

    def tool(self, name, *args, check=True, timeout=60):
        result = subprocess.run([program(name), *args], env=self.server.env, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{name} {args}: {result.stdout} {result.stderr}")
        return result

    def probe(self, *args):
        return json.loads(self.tool("hostservice-probe", *args).stdout.strip().splitlines()[-1])

    def sdk(self):
        import docker
        return docker.DockerClient(base_url="unix://" + self.server.socket_path, version="auto", timeout=60)



class EventReader:
    """Reads `docker events --format '{{json .}}'` lines on a thread until stopped."""

    def __init__(self, stack, *args):
        self.proc = subprocess.Popen([DOCKER, "events", "--format", "{{json .}}", *args], env=stack.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                with self.lock:
                    self.events.append(json.loads(line))

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                found = [e for e in self.events if predicate(e)]
            if found:
                return found
            time.sleep(0.1)
        with self.lock:
            raise AssertionError(f"no matching event in {self.events}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
