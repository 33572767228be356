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


Stack = shared.DockerStack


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
