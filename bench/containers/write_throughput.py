#!/usr/bin/python3
"""Buffered writes in a container: `dd if=/dev/zero of=/f bs=1M count=1024` in a busybox
container of keelbridge over the host-service stand-in, HOME under /tmp, without and with
conv=fsync; the same dd in a container of a private Docker Engine in the same run when
/usr/sbin/dockerd is there. Prints each run's rate and the median per kind. Run as root.

Usage: bench/containers/write_throughput.py BUILD_DIR [RUNS]"""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKERD, Stacks  # noqa: E402

MIB = 1024
KINDS = (("buffered", []), ("conv=fsync", ["conv=fsync"]))


def rate_mib_s(env, options):
    """Timed inside the container (to 10 ms, /proc/uptime), so that the exec's own cost stays out."""
    docker(env, "exec", "writer", "sh", "-c", "rm -f /f; sync")
    dd = " ".join(["dd", "if=/dev/zero", "of=/f", "bs=1M", f"count={MIB}", *options])
    r = docker(env, "exec", "writer", "sh", "-c", f"read a _ </proc/uptime; {dd} 2>/dev/null && read b _ </proc/uptime "
               "&& echo $a $b")
    start, end = (float(t) for t in r.stdout.split())
    return MIB / (end - start)


def medians(name, env, extra, runs):
    """{kind: median MiB/s} of a writer container started with `extra` options."""
    docker(env, "run", "-d", "--name", "writer", *extra, "busybox", "sleep", "600")
    result = {}
    for kind, options in KINDS:
        rates = [rate_mib_s(env, options) for _ in range(runs + 1)][1:]  # the first run warms the image
        result[kind] = statistics.median(rates)
        print(f"{name} dd 1 GiB {kind}: " + ", ".join(f"{r:.0f}" for r in rates) +
              f" MiB/s, median {result[kind]:.0f} MiB/s")
    docker(env, "rm", "-f", "writer")
    return result


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        stat = os.statvfs(stacks.home)
        print(f"host free: {stat.f_bavail * stat.f_frsize >> 30} GiB")
        kb = medians("keelbridge", stacks.keelbridge(), [], runs)
        if not os.path.exists(DOCKERD):
            print("dockerd: skipped, /usr/sbin/dockerd is missing")
            return
        de = medians("dockerd", stacks.dockerd(), ["--network", "none"], runs)
        for kind, _ in KINDS:
            print(f"{kind}: keelbridge {kb[kind]:.0f} MiB/s, dockerd {de[kind]:.0f} MiB/s, "
                  f"ratio {kb[kind] / de[kind]:.2f}")


if __name__ == "__main__":
    main()
