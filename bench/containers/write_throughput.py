#!/usr/bin/python3
"""Buffered writes in a container: `dd if=/dev/zero of=/f bs=1M count=1024` in a busybox
container of keelbridge over the host-service stand-in, HOME under /tmp, without and with
conv=fsync. Prints each run's rate and the median per kind. Run as root.

Usage: bench/containers/write_throughput.py BUILD_DIR [RUNS]"""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import Stacks  # noqa: E402

MIB = 1024


def rate_mib_s(env, options):
    """Timed inside the container (to 10 ms, /proc/uptime), so that the exec's own cost stays out."""
    docker(env, "exec", "writer", "sh", "-c", "rm -f /f; sync")
    dd = " ".join(["dd", "if=/dev/zero", "of=/f", "bs=1M", f"count={MIB}", *options])
    r = docker(env, "exec", "writer", "sh", "-c", f"read a _ </proc/uptime; {dd} 2>/dev/null && read b _ </proc/uptime "
               "&& echo $a $b")
    start, end = (float(t) for t in r.stdout.split())
    return MIB / (end - start)


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        env = stacks.keelbridge()
        docker(env, "run", "-d", "--name", "writer", "busybox", "sleep", "600")
        stat = os.statvfs(stacks.home)
        print(f"host free: {stat.f_bavail * stat.f_frsize >> 30} GiB")
        for kind, options in (("buffered", []), ("conv=fsync", ["conv=fsync"])):
            rates = [rate_mib_s(env, options) for _ in range(runs + 1)][1:]  # the first run warms the image
            print(f"dd 1 GiB {kind}: " + ", ".join(f"{r:.0f}" for r in rates) +
                  f" MiB/s, median {statistics.median(rates):.0f} MiB/s")
        docker(env, "rm", "-f", "writer")


if __name__ == "__main__":
    main()
