#!/usr/bin/python3
"""A busybox container with a default volume (`-v /data`): the host space its images take
before it writes anything (after `docker create` and its first start: allocated and apparent),
its first start, and `docker restart -t 0` once it has written to the volume; keelbridge over
the host-service stand-in, and a private Docker Engine in the same run when /usr/sbin/dockerd
is there. Prints the medians. Run as root.

Usage: bench/containers/restart_with_volume.py BUILD_DIR [RUNS]"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKERD, Stacks  # noqa: E402


def timed(env, *args):
    start = time.monotonic()
    docker(env, *args)
    return time.monotonic() - start


def host_space(data, name, volumes):
    """(allocated, apparent) bytes of the files of container `name` and of `volumes`."""
    directories = [os.path.join(data, "containers", name)] + [os.path.join(data, "volumes", v) for v in volumes]
    allocated = apparent = 0
    for directory in directories:
        for parent, _, files in os.walk(directory):
            for f in files:
                st = os.lstat(os.path.join(parent, f))
                allocated += st.st_blocks * 512
                apparent += st.st_size
    return allocated, apparent


def measure(name, env, extra, runs, data=None):
    starts, restarts, spaces = [], [], []
    for i in range(runs):
        container = f"c{i}"
        docker(env, "create", "--name", container, "-v", "/data", *extra, "busybox", "sleep", "3600")
        starts.append(timed(env, "start", container))
        if data:
            volumes = [m["Name"] for m in json.loads(docker(env, "inspect", container).stdout)[0]["Mounts"]
                       if m["Type"] == "volume"]
            spaces.append(host_space(data, container, volumes))
        docker(env, "exec", container, "sh", "-c", "echo x > /data/x && echo y > /y")
        restarts.append(timed(env, "restart", "-t", "0", container))
        docker(env, "rm", "-f", "-v", container)
    line = (f"{name}: first start median {statistics.median(starts) * 1000:.0f} ms, restart with a default volume "
            f"median {statistics.median(restarts) * 1000:.0f} ms (max {max(restarts) * 1000:.0f} ms)")
    if spaces:
        line += (f", host space before any write median {statistics.median(s[0] for s in spaces) / 2**20:.1f} MiB "
                 f"allocated ({statistics.median(s[1] for s in spaces) / 2**20:.0f} MiB apparent)")
    print(line)
    return statistics.median(starts), statistics.median(restarts)


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        data = os.path.join(stacks.home, "Library", "Application Support", "com.apple.container")
        kb = measure("keelbridge", stacks.keelbridge(), [], runs, data)
        if not os.path.exists(DOCKERD):
            print("dockerd: skipped, /usr/sbin/dockerd is missing")
            return
        de = measure("dockerd", stacks.dockerd(), ["--network", "none"], runs)
        print(f"ratio keelbridge/dockerd: first start {kb[0] / de[0]:.2f}, restart {kb[1] / de[1]:.2f}")


if __name__ == "__main__":
    main()
