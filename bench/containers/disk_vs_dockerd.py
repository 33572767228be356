#!/usr/bin/python3
"""A container's disk against a private Docker Engine, the two timed interleaved (one keelbridge
run, one Docker Engine run, and so on): 8 KiB synced writes (`dd bs=8k count=3000 oflag=dsync`)
in a container's root and in a named volume, and `docker rm` of a stopped container
(copies_vs_dockerd.py times `docker cp` and `docker import`), and what three small app images
(`RUN useradd`, a small `COPY` each, `DOCKER_BUILDKIT=0`) FROM an imported Debian root add to
each engine's data directory (`du`, after a builder prune; the root is KB_JDK_ROOTFS, made by
tests/fixtures/make_debian_root.py).
Prints both medians and their ratio (Docker Engine's time / keelbridge's: below 1 is slower).
With BEFORE_BUILD_DIR an earlier build takes its turn in the same rotation. Run as root; skips
when /usr/sbin/dockerd is missing.

KB_BENCH_DIR (run_vs_dockerd.py) runs both engines on another host file system, a journaled ext4
for one: what a host without a journal or with synchronous discards costs shows there.

Usage: bench/containers/disk_vs_dockerd.py BUILD_DIR [RUNS] [BEFORE_BUILD_DIR]
  KB_DISK_CASES=dsync,rm,apps picks the cases."""

import contextlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKER, DOCKERD, engine_sides, print_interleaved, timed  # noqa: E402

# The writer's root: busybox's dd has no oflag=dsync. Any Debian root will do (the one
# tests/fixtures/make_debian_root.py makes when there is no smaller one).
WRITER_ROOT = os.environ.get("KB_WRITER_ROOT") or next(
    (path for path in ("/work/fixtures/debian-base.tar", "/var/cache/keelbridge/debian-jdk-pg.tar") if os.path.exists(path)),
    "/work/fixtures/debian-base.tar")
CASES = os.environ.get("KB_DISK_CASES", "dsync,rm,apps").split(",")
APP_ROOT = os.environ.get("KB_JDK_ROOTFS", "/var/cache/keelbridge/debian-jdk-pg.tar")


def allocated(path):
    return int(subprocess.run(["du", "-sB1", path], capture_output=True, text=True, check=True).stdout.split()[0])


def dsync_seconds(env, target):
    """Timed inside the container (/proc/uptime), so that the exec's own cost stays out."""
    dd = f"dd if=/dev/zero of={target} bs=8k count=3000 oflag=dsync"
    r = docker(env, "exec", "writer", "sh", "-c", f"rm -f {target}; sync; read a _ </proc/uptime; {dd} 2>/dev/null "
               "&& read b _ </proc/uptime && echo $a $b")
    start, end = (float(t) for t in r.stdout.split())
    return end - start


class Side:
    """One engine's containers for the cases: a running writer with a volume at /data."""

    def __init__(self, name, env, extra):
        self.name, self.env, self.extra = name, env, extra
        self.serial = 0

    def setup(self):
        if "dsync" not in CASES:
            return
        docker(self.env, "volume", "create", "benchvol")
        timed(self.env, "import", WRITER_ROOT, "writer-root:latest")
        docker(self.env, "run", "-d", "--name", "writer", "-v", "benchvol:/data", *self.extra, "writer-root", "sleep",
               "3600")

    def dsync_root(self):
        return dsync_seconds(self.env, "/f")

    def dsync_volume(self):
        return dsync_seconds(self.env, "/data/f")

    def rm(self):
        self.serial += 1
        name = f"gone{self.serial}"
        docker(self.env, "run", "--name", name, *self.extra, "busybox", "sh", "-c", "echo x > /x")
        return timed(self.env, "rm", name)

    def data_root(self):
        host = self.env["DOCKER_HOST"].removeprefix("unix://")
        if self.name == "dockerd":
            return os.path.join(os.path.dirname(host), "root")
        return os.path.join(self.env["HOME"], "Library", "Application Support", "com.apple.container")

    def apps(self):
        """Bytes three app images FROM the imported root add, each built and run once."""
        if not self.serial:
            timed(self.env, "import", APP_ROOT, "app-root:latest")
            docker(self.env, "run", "--rm", *self.extra, "app-root", "true")
        self.serial += 1
        build_env = dict(self.env, DOCKER_BUILDKIT="0")
        docker(self.env, "builder", "prune", "-af")
        before = allocated(self.data_root())
        tags = []
        for i in range(1, 4):
            context = os.path.join(self.env["HOME"], f"{self.name}-app{self.serial}-{i}")
            os.makedirs(context, exist_ok=True)
            with open(os.path.join(context, "note"), "w") as f:
                f.write(f"app {self.serial} {i}\n")
            with open(os.path.join(context, "Dockerfile"), "w") as f:
                f.write(f"FROM app-root\nRUN useradd -m app{i}\nCOPY note /home/app{i}/note\n")
            tags.append(f"app{self.serial}-{i}:latest")
            docker(build_env, "build", "--no-cache", "-t", tags[-1], context)
            docker(self.env, "run", "--rm", *self.extra, tags[-1], "cat", f"/home/app{i}/note")
        docker(self.env, "builder", "prune", "-af")
        added = allocated(self.data_root()) - before
        docker(self.env, "rmi", *tags)
        return added

    def teardown(self):
        subprocess.run([DOCKER, "rm", "-f", "writer"], env=self.env, capture_output=True)
        subprocess.run([DOCKER, "volume", "rm", "-f", "benchvol"], env=self.env, capture_output=True)
        subprocess.run([DOCKER, "rmi", "writer-root", "app-root"], env=self.env, capture_output=True)


def main():
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = CASES
    with contextlib.ExitStack() as stack:
        sides = engine_sides(stack, Side, sys.argv[1], sys.argv[3] if len(sys.argv) > 3 else None)
        measures = []
        if "dsync" in cases:
            measures += [("dd 8k x3000 oflag=dsync in the root", Side.dsync_root, ()),
                         ("dd 8k x3000 oflag=dsync in a volume", Side.dsync_volume, ())]
        if "rm" in cases:
            measures.append(("docker rm of a stopped container", Side.rm, ()))
        for title, measure, args in measures:
            print_interleaved(title, sides, runs, lambda side: measure(side, *args))
        if "apps" in cases and os.path.exists(APP_ROOT):
            print_interleaved("data directory growth of three app images FROM the imported root", sides, runs,
                              Side.apps, unit="MB", scale=1e-6)

if __name__ == "__main__":
    main()
