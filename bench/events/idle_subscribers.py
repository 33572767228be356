#!/usr/bin/python3
"""Resident memory of a keelbridge with many idle /events subscribers.

usage: idle_subscribers.py BIN_DIR [--subscribers 1000]

Starts keelbridge under a temporary HOME (no host service: --no-auto-start
--no-check-compatibility), reads its VmRSS when idle, opens the subscribers over the Unix
socket, waits until every one has its answer head, reads VmRSS again and prints both and the
difference. Everything is bounded: at most 60 s per phase."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def wait_for_socket(path, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"keelbridge ended with {proc.returncode}")
        if os.path.exists(path):
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(5)
                    s.connect(path)
                    s.sendall(b"GET /version HTTP/1.1\r\nHost: x\r\n\r\n")
                    if s.recv(12).startswith(b"HTTP/1.1 200"):
                        return
            except OSError:
                pass
        time.sleep(0.05)
    raise RuntimeError("keelbridge did not listen")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--subscribers", type=int, default=1000)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="kb", dir="/tmp")
    env = dict(os.environ, HOME=home)
    sock_path = os.path.join(home, ".keelbridge", "container.sock")
    log = open(os.path.join(home, "keelbridge.log"), "wb")
    proc = subprocess.Popen([os.path.join(args.bin_dir, "keelbridge"), "--no-auto-start", "--no-check-compatibility"],
                            env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    clients = []
    try:
        wait_for_socket(sock_path, proc)
        time.sleep(1)
        idle = rss_kib(proc.pid)
        deadline = time.monotonic() + 60
        for _ in range(args.subscribers):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(10)
            s.connect(sock_path)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(s)
        for s in clients:
            head = b""
            while b"\r\n\r\n" not in head:
                if time.monotonic() > deadline:
                    raise RuntimeError("subscribers not answered within 60 s")
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("connection closed")
                head += chunk
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(head[:80])
        time.sleep(1)
        busy = rss_kib(proc.pid)
        print(f"subscribers={len(clients)} idle_rss_kib={idle} with_subscribers_rss_kib={busy} "
              f"delta_mib={(busy - idle) / 1024:.1f} per_subscriber_kib={(busy - idle) / len(clients):.1f}")
    finally:
        for s in clients:
            s.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
