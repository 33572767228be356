#!/usr/bin/python3
"""Stacks of the host-service stand-in starting side by side on one machine while other stacks
create, attach and remove networks in a loop, and one busy daemon is killed with SIGKILL on the
way. Measures each `container system start` and the daemons' waits for and holds of the
machine-wide subnet lock (from their debug log).

Run alone:  tests/e2e/networks/busy_stacks.py BIN_DIR FIXTURE_ARCHIVE [STARTING] [BUSY] [SECONDS]
(defaults 6 3 20); tests/e2e/networks/test_networks.py runs a smaller round of it, and
bench/networks/subnet_lock.py reports its figures. Every stack is stopped at the end and its
bridges are checked gone."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

class Stack:
    """One stand-in daemon under a short HOME of its own."""

    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.home = tempfile.mkdtemp(prefix="kb", dir="/tmp")
        self.data = os.path.join(self.home, "Library", "Application Support", "com.apple.container")
        self.env = dict(os.environ, HOME=self.home, LOG_LEVEL="debug",
                        HOSTSERVICE_RESOLV_CONF=os.path.join(self.home, "resolv.conf"))
        self.start_seconds = None
        self.start_error = None
        self.server = None
        self.server_seconds = None  # from its launch to a listening socket
        self.killed = False
        self.waits, self.holds = [], []  # of the subnet lock, in ms, once the round is over

    def run(self, program, *args, timeout=60):
        return subprocess.run([os.path.join(self.bin_dir, program), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def start(self):
        begun = time.monotonic()
        try:
            result = self.run("container", "system", "start", "--enable-kernel-install", timeout=90)
        except subprocess.TimeoutExpired:
            self.start_error = "container system start did not end within 90 s"
            return False
        self.start_seconds = time.monotonic() - begun
        if result.returncode != 0:
            self.start_error = (result.stdout + result.stderr).strip()
        return result.returncode == 0

    def start_with_server(self):
        """`container system start`, then keelbridge until its socket answers (30 s at most)."""
        if not self.start():
            return
        socket_path = os.path.join(self.home, ".keelbridge", "container.sock")
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        env = dict(self.env, KEELBRIDGE_DNS_PORT=str(probe.getsockname()[1]), PATH=self.bin_dir + ":" + os.environ["PATH"])
        probe.close()
        begun = time.monotonic()
        log = open(os.path.join(self.home, "keelbridge.log"), "wb")
        self.server = subprocess.Popen([os.path.join(self.bin_dir, "keelbridge")], env=env, stdout=log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        while time.monotonic() - begun < 30 and self.server.poll() is None:
            if os.path.exists(socket_path) and (os.stat(socket_path).st_mode & 0o777) == 0o666:
                self.server_seconds = time.monotonic() - begun
                return
            time.sleep(0.02)
        self.start_error = "keelbridge did not listen within 30 s"

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def probe(self, *args):
        result = self.run("hostservice-probe", *args, timeout=60)
        lines = result.stdout.strip().splitlines()
        return json.loads(lines[-1]) if lines else {"error": result.stderr}

    def kill(self):
        with open(os.path.join(self.data, "hostd.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)

    def owner(self):
        return hashlib.sha256((os.path.realpath(self.data) + "\0owner\0").encode()).hexdigest()[:8]

    def lock_times(self):
        """The daemon's waits for and holds of the subnet lock, in milliseconds."""
        waits, holds = [], []
        with contextlib.suppress(OSError), open(os.path.join(self.data, "hostd.log"), errors="replace") as f:
            for line in f:
                for m in re.finditer(r"waited (\d+) ms for \S*subnets/\.lock", line):
                    waits.append(int(m.group(1)))
                for m in re.finditer(r"held \S*subnets/\.lock for (\d+) ms", line):
                    holds.append(int(m.group(1)))
        return waits, holds

    def stop(self):
        self.stop_server()
        self.run("container", "system", "stop", timeout=90)

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


class LockWatch:
    """Samples /proc/locks every few milliseconds while running and keeps the longest stretch
    for which one process held the machine-wide subnet lock (whatever the daemons log)."""

    PATH = "/run/hostservice/subnets/.lock"

    def __init__(self):
        self.longest_ms = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _holder(self, inode):
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if "->" not in fields and "FLOCK" in fields and "WRITE" in fields and \
                        fields[-3].rsplit(":", 1)[-1] == str(inode):
                    return fields[-4]
        return None

    def _watch(self):
        holder, since = None, 0.0
        while not self.stopped.is_set():
            try:
                current = self._holder(os.stat(self.PATH).st_ino)
            except OSError:
                current = None
            now = time.monotonic()
            if current != holder:
                if holder is not None:
                    self.longest_ms = max(self.longest_ms, int((now - since) * 1000))
                holder, since = current, now
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopped.set()
        self.thread.join()


def marked_links(owners):
    """The host's links that stand-ins of `owners` made."""
    out = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True, check=True).stdout
    marks = {"hostservice:" + o for o in owners}
    return sorted(link["ifname"] for link in json.loads(out) if link.get("ifalias") in marks)


def churn(stack, index, deadline, rounds, failures):
    """Creates a network, runs a container on it and removes both, `rounds` times or until
    `deadline`. Failures after the daemon was killed are expected and not kept."""
    for n in range(rounds):
        if time.monotonic() >= deadline or stack.killed:
            return
        network, container = f"churn{index}-{n}", f"c{index}-{n}"
        steps = [("network-create", "--id", network),
                 ("run", "--id", container, "--network", network, "--", "true"),
                 ("delete", "--id", container),
                 ("network-delete", "--id", network)]
        for step in steps:
            answer = stack.probe(*step)
            if "error" in answer and not stack.killed:
                failures.append(f"busy stack {index} {step[0]}: {answer['error']}")
                return


def in_threads(calls):
    threads = [threading.Thread(target=call) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)


def side_by_side(bin_dir, archive, starting=6, busy=3, seconds=20.0, leftovers=8, servers=True, report=print):
    """The round described above; the killed daemon leaves `leftovers` networks with a container
    each behind. Gives (starting stacks, busy stacks, failures of busy stacks, the longest hold of
    the subnet lock seen in /proc/locks while they started, in ms). Every stack is
    stopped and its HOME removed before this returns. With `servers`, each starting stack starts
    a keelbridge on its daemon too."""
    busy_stacks = [Stack(bin_dir) for _ in range(busy)]
    starting_stacks = [Stack(bin_dir) for _ in range(starting)]
    every = busy_stacks + starting_stacks
    failures = []
    try:
        for s in busy_stacks:
            if not s.start():
                raise RuntimeError(f"busy stack did not start: {s.start_error}")
            loaded = s.run("container", "image", "load", "--input", archive, timeout=120)
            if loaded.returncode != 0:
                raise RuntimeError(f"image load: {loaded.stderr}")
        victim = busy_stacks[-1]
        for n in range(leftovers):
            for step in (("network-create", "--id", f"left{n}"),
                         ("create", "--id", f"left{n}", "--network", f"left{n}", "--", "sleep", "300"),
                         ("start", "--id", f"left{n}")):
                answer = victim.probe(*step)
                if "error" in answer:
                    raise RuntimeError(f"{step}: {answer}")
        deadline = time.monotonic() + seconds
        churners = [threading.Thread(target=churn, args=(s, i, deadline, 200, failures))
                    for i, s in enumerate(busy_stacks)]
        for t in churners:
            t.start()
        time.sleep(min(2.0, seconds / 4))

        def kill_one():
            time.sleep(min(1.0, seconds / 8))
            victim.killed = True
            victim.kill()

        with LockWatch() as watch:
            in_threads([s.start_with_server if servers else s.start for s in starting_stacks] + [kill_one])
        report(f"longest hold of {LockWatch.PATH} while they started (from /proc/locks): {watch.longest_ms} ms")
        for t in churners:
            t.join(max(1.0, deadline - time.monotonic() + 60))
        for s in every:
            s.waits, s.holds = s.lock_times()
        for s in starting_stacks:
            server = f", keelbridge {s.server_seconds:.2f} s" if s.server_seconds is not None else ""
            report(f"start {s.start_seconds:.2f} s{server}; subnet lock: longest wait {max(s.waits, default=0)} ms, "
                   f"longest hold {max(s.holds, default=0)} ms" + (f"; FAILED: {s.start_error}" if s.start_error else ""))
        for i, s in enumerate(busy_stacks):
            report(f"busy stack {i}: subnet lock: {len(s.waits)} waits, longest {max(s.waits, default=0)} ms; "
                   f"longest hold {max(s.holds, default=0)} ms" + (" (killed)" if s.killed else ""))
        return starting_stacks, busy_stacks, failures, watch.longest_ms
    finally:
        owners = [s.owner() for s in every]
        in_threads([s.stop for s in every])
        left = marked_links(owners)
        for s in every:
            s.remove()
        if left:
            failures.append(f"links left after every stack stopped: {left}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bin_dir, archive = sys.argv[1], sys.argv[2]
    numbers = [int(a) for a in sys.argv[3:5]]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20.0
    starting, busy, failures, _ = side_by_side(bin_dir, archive, *numbers, seconds=seconds)
    times = sorted(s.start_seconds for s in starting)
    servers = sorted(s.server_seconds for s in starting if s.server_seconds is not None)
    print(f"starts: median {times[len(times) // 2]:.2f} s, longest {times[-1]:.2f} s; "
          f"{sum(1 for s in starting if s.start_error)} failed")
    if servers:
        print(f"keelbridge sockets: median {servers[len(servers) // 2]:.2f} s, longest {servers[-1]:.2f} s")
    for f in failures:
        print("failure:", f)


if __name__ == "__main__":
    main()
