#!/usr/bin/python3
"""Queries per second of keelbridge's DNS server with dnsperf on loopback: container names from
its table, and forwarded names against a small upstream of ours on loopback (measured directly
too, as the ceiling of the forwarded figure). Log level "warning", so that the per-query info
lines do not set the pace.

Usage: bench/dns/dnsperf_names.py BUILD_DIR [SECONDS]"""

import importlib.util
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_shared(build_dir):
    os.environ.setdefault("KB_BIN_DIR", os.path.join(build_dir, "bin"))
    os.environ.setdefault("KB_SOURCE_DIR", ROOT)
    os.environ.setdefault("KB_FIXTURE_DIR", os.path.join(build_dir, "fixtures"))
    spec = importlib.util.spec_from_file_location("kb_e2e_shared", os.path.join(ROOT, "tests", "e2e", "conftest.py"))
    shared = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(shared)
    return shared


class Upstream:
    """Answers every A query with 10.9.8.7, on 127.0.0.1, with a few threads on one socket."""

    def __init__(self, threads=2):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.threads = [threading.Thread(target=self._serve, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _serve(self):
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("10.9.8.7")
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(2048)
            except (socket.timeout, OSError):
                continue
            if len(data) < 17:
                continue
            end = 12
            while end < len(data) and data[end]:
                end += 1 + data[end]
            reply = data[:2] + bytes([0x80 | (data[2] & 1), 0x80]) + data[4:6] + b"\x00\x01\x00\x00\x00\x00" + \
                data[12:end + 5] + answer
            self.sock.sendto(reply, peer)

    def close(self):
        self.stopped = True
        for t in self.threads:
            t.join()
        self.sock.close()


def dnsperf(port, names, seconds, server="127.0.0.1"):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for name in names:
            f.write(f"{name} A\n")
        path = f.name
    try:
        out = subprocess.run(["dnsperf", "-s", server, "-p", str(port), "-d", path, "-l", str(seconds),
                              "-c", "8", "-T", "4", "-q", "1000", "-t", "2"],
                             capture_output=True, text=True, timeout=seconds + 60).stdout
    finally:
        os.unlink(path)
    qps = re.search(r"Queries per second:\s+([0-9.]+)", out)
    lost = re.search(r"Queries lost:\s+(\d+)", out)
    return float(qps.group(1)) if qps else 0.0, int(lost.group(1)) if lost else -1


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    shared = load_shared(build_dir)
    upstream = Upstream()
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("0.0.0.0", 0))
    port = probe.getsockname()[1]
    probe.close()
    env = {"KEELBRIDGE_DNS_PORT": str(port), "KEELBRIDGE_DNS_UPSTREAM": f"127.0.0.1:{upstream.port}",
           "LOG_LEVEL": "warning"}
    try:
        with shared.busybox_stack(server_env=env) as (home, host, server):
            stack = shared.DockerStack(home, host, server)
            stack.docker_ok("network", "create", "bench")
            for i in range(4):
                stack.docker_ok("run", "-d", "--name", f"web{i}", "--network", "bench", "busybox", "sleep", "600")
            listening = re.findall(r"DNS server listening on port (\d+)", server.output())
            port = int(listening[-1]) if listening else port
            local, local_lost = dnsperf(port, [f"web{i}" for i in range(4)], seconds)
            forwarded, fwd_lost = dnsperf(port, [f"host{i}.bench.test" for i in range(64)], seconds)
            direct, direct_lost = dnsperf(upstream.port, [f"host{i}.bench.test" for i in range(64)], seconds)
            for i in range(4):
                stack.docker("rm", "-f", f"web{i}")
            stack.docker("network", "rm", "bench")
    finally:
        upstream.close()
    print(f"container names (local):   {local:12.0f} qps  lost {local_lost}")
    print(f"forwarded names:           {forwarded:12.0f} qps  lost {fwd_lost}")
    print(f"upstream alone (ceiling):  {direct:12.0f} qps  lost {direct_lost}")
    if direct:
        print(f"forwarded / upstream alone: {forwarded / direct:.2f}")


if __name__ == "__main__":
    main()
