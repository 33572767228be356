"""Helpers of the exec, logs, top and stats tests: the shared e2e helpers, containers started
through the host service, and a waiting loop."""

import fcntl
import importlib.util
import os
import select
import struct
import subprocess
import termios
import time

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)
DOCKER = shared.DOCKER
program = shared.program


wait_until = shared.wait_until


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def read_until(fd, needle, timeout=20):
    """What `fd` gives until `needle` shows up (or end of file, or the timeout); an empty
    needle reads to the end."""
    data = b""
    deadline = time.monotonic() + timeout
    while (not needle or needle not in data) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


class Stack(shared.DockerStack):
    def docker(self, *args, timeout=60, input=None):
        return subprocess.run([DOCKER, *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                              input=input)

    def run_container(self, name, *command, detach=True):
        """A container made and started through the host service's client library; with detach
        False the call waits until its command has ended."""
        if detach:
            assert "created" in self.probe("create", "--id", name, "--", *command), name
            assert "started" in self.probe("start", "--id", name), name
        else:
            self.probe("run", "--id", name, "--", *command)

    def api(self):
        import docker
        return docker.APIClient(base_url="unix://" + self.server.socket_path, version="1.41", timeout=60)
