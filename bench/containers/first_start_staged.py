#!/usr/bin/python3
"""The first start of a container whose image holds 600 MiB, with one small file copied in before
it, against a plain first start of the same image, on keelbridge over the host-service stand-in,
in one run; and the same with a 300 MiB random file copied in before (more than an image has
room for at its start), whose starts that fail are counted. While each start runs, another
container's inspect is asked every 20 ms; the largest wait of those is reported. Targets: staged
start within 1.2x of the plain one, largest inspect wait under 100 ms. Run as root.

Usage: bench/containers/first_start_staged.py BUILD_DIR [RUNS]"""

import hashlib
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_vs_dockerd import DOCKER, Stacks  # noqa: E402

IMAGE = "bench/big:1"
DOCKERFILE = "FROM busybox\nRUN dd if=/dev/urandom of=/big bs=1M count=600\n"


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=120)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(120)
        self.sock.connect(self.path)


def request(sock, method, path):
    """Status and seconds of one request on a new connection."""
    connection = UnixConnection(sock)
    start = time.monotonic()
    try:
        connection.request(method, path)
        response = connection.getresponse()
        response.read()
        return response.status, time.monotonic() - start
    finally:
        connection.close()


def docker(env, *args, timeout=300):
    return subprocess.run([DOCKER, *args], env=env, check=True, capture_output=True, text=True, timeout=timeout)


class InspectPoller:
    """Asks for another container's inspect every 20 ms while running; keeps the largest wait."""

    def __init__(self, sock, name):
        self.sock, self.name = sock, name
        self.largest = 0.0
        self.count = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping.is_set():
            status, seconds = request(self.sock, "GET", f"/containers/{self.name}/json")
            if status != 200:
                raise RuntimeError(f"inspect answered {status}")
            self.largest = max(self.largest, seconds)
            self.count += 1
            self.stopping.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(130)
        return False


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def first_start(env, sock, name, staged=None):
    """Seconds of POST /containers/{name}/start of a new container, with `staged` (host file,
    path in the container) copied in before (None when the start failed); the largest wait of
    the other container's inspect during it."""
    docker(env, "create", "--name", name, IMAGE, "sleep", "300")
    if staged:
        docker(env, "cp", staged[0], f"{name}:{staged[1]}", timeout=600)
    with InspectPoller(sock, "other") as poller:
        status, seconds = request(sock, "POST", f"/containers/{name}/start")
    if status != 204:
        docker(env, "rm", "-f", name)
        return None, poller.largest
    if staged:
        out = docker(env, "exec", name, "md5sum", staged[1]).stdout.split()[0]
        if out != md5_of(staged[0]):
            raise RuntimeError(f"{staged[1]} in {name} has md5 {out}")
    docker(env, "rm", "-f", name)
    return seconds, poller.largest


def median_ms(seconds):
    done = [s for s in seconds if s is not None]
    failed = f", {len(seconds) - len(done)} of {len(seconds)} failed" if len(done) < len(seconds) else ""
    return (statistics.median(done) if done else None), (f"{statistics.median(done) * 1000:.0f} ms" if done else "-") + failed


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with Stacks(os.path.abspath(sys.argv[1])) as stacks, tempfile.TemporaryDirectory() as context:
        env = stacks.keelbridge()
        sock = env["DOCKER_HOST"][len("unix://"):]
        with open(os.path.join(context, "Dockerfile"), "w") as f:
            f.write(DOCKERFILE)
        docker(dict(env, DOCKER_BUILDKIT="0"), "build", "--network", "none", "-q", "-t", IMAGE, context, timeout=900)
        staged = os.path.join(context, "staged.txt")
        with open(staged, "w") as f:
            f.write("staged\n")
        big = os.path.join(context, "big.bin")
        with open(big, "wb") as f:
            for _ in range(300):
                f.write(os.urandom(1 << 20))
        docker(env, "run", "-d", "--name", "other", "busybox", "sleep", "3600")
        first_start(env, sock, "warm")  # the first copy of the image warms caches
        with InspectPoller(sock, "other") as idle:  # what the machine gives without a start
            time.sleep(3)
        plain, with_file, with_big, waits_plain, waits_staged = [], [], [], [], []
        for i in range(runs):  # interleaved, so that drift hits both alike
            seconds, wait = first_start(env, sock, f"plain{i}")
            plain.append(seconds)
            waits_plain.append(wait)
            seconds, wait = first_start(env, sock, f"staged{i}", (staged, "/etc/staged.txt"))
            with_file.append(seconds)
            waits_staged.append(wait)
            seconds, wait = first_start(env, sock, f"big{i}", (big, "/big.staged"))
            with_big.append(seconds)
            waits_staged.append(wait)
        (plain_median, plain_text), (staged_median, staged_text) = median_ms(plain), median_ms(with_file)
        big_median, big_text = median_ms(with_big)
        ratio = lambda m: f"{m / plain_median:.2f}" if m and plain_median else "-"  # noqa: E731
        print(f"first start of a 600 MiB image, median of {runs}: plain {plain_text}, "
              f"one file copied in before {staged_text}, ratio {ratio(staged_median)} (target <= 1.20); "
              f"a 300 MiB file copied in before {big_text}, ratio {ratio(big_median)}")
        print(f"largest wait of another container's inspect: during staged starts {max(waits_staged) * 1000:.0f} ms "
              f"(target < 100 ms), during plain starts {max(waits_plain) * 1000:.0f} ms, with no start {idle.largest * 1000:.0f} ms")


if __name__ == "__main__":
    main()
