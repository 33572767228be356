#!/usr/bin/python3
"""Stream throughput of keelbridge (over the host-service stand-in) against a private Docker
Engine, side by side in one run, same image, same CLI: `docker exec c head -c 1G /dev/zero` read
to the end, and `docker logs` of a 100 MiB log. Also a raw pipe from the same busybox `head` as the
ceiling. Prints medians and ratios. Skips the dockerd side when /usr/sbin/dockerd is missing.

Usage: bench/streams/streams_vs_dockerd.py BUILD_DIR [ROUNDS]"""

import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers"))
from run_vs_dockerd import DOCKER, DOCKERD, Stacks  # noqa: E402

EXEC_BYTES = 1 << 30
LOG_BYTES = 100 << 20


def drain(command, env=None, timeout=300):
    """Seconds to read a command's whole standard output, and the byte count."""
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    total = 0
    while True:
        chunk = proc.stdout.read1(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    proc.wait(timeout)
    return time.monotonic() - start, total


def measure(env, extra, rounds):
    subprocess.run([DOCKER, "run", "-d", "--name", "kbs", *extra, "busybox", "sleep", "600"], env=env, check=True,
                   capture_output=True, timeout=120)
    subprocess.run([DOCKER, "run", "--name", "kbl", *extra, "busybox", "sh", "-c",
                    f"yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c {LOG_BYTES}"],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=300)
    exec_rates, log_times = [], []
    for _ in range(rounds):
        seconds, total = drain([DOCKER, "exec", "kbs", "head", "-c", str(EXEC_BYTES), "/dev/zero"], env)
        if total != EXEC_BYTES:
            raise RuntimeError(f"exec gave {total} bytes")
        exec_rates.append(total / seconds / 1e9)
        seconds, total = drain([DOCKER, "logs", "kbl"], env)
        if total != LOG_BYTES:
            raise RuntimeError(f"logs gave {total} bytes")
        log_times.append(seconds)
    subprocess.run([DOCKER, "rm", "-f", "kbs", "kbl"], env=env, capture_output=True, timeout=120)
    return statistics.median(exec_rates), statistics.median(log_times)


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    busybox = shutil.which("busybox") or "/bin/busybox"
    raw = statistics.median(EXEC_BYTES / drain([busybox, "head", "-c", str(EXEC_BYTES), "/dev/zero"])[0] / 1e9
                            for _ in range(rounds))
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        kb_exec, kb_logs = measure(stacks.keelbridge(), [], rounds)
        print(f"raw pipe (busybox head): {raw:.2f} GB/s")
        print(f"keelbridge: exec 1 GiB {kb_exec:.2f} GB/s ({kb_exec / raw:.2f} of raw), logs 100 MiB {kb_logs:.2f} s")
        if not os.path.exists(DOCKERD):
            print("dockerd missing: no comparison")
            return
        dk_exec, dk_logs = measure(stacks.dockerd(), ["--network", "none"], rounds)
        print(f"dockerd:    exec 1 GiB {dk_exec:.2f} GB/s, logs 100 MiB {dk_logs:.2f} s")
        print(f"keelbridge/dockerd: exec {kb_exec / dk_exec:.2f}x, logs {dk_logs / kb_logs:.2f}x faster")


if __name__ == "__main__":
    main()
