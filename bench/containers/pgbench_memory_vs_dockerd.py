#!/usr/bin/python3
"""The memory `docker stats` shows for PostgreSQL 15 under pgbench, keelbridge against a private
Docker Engine: each engine runs one server on a named volume, `pgbench -i` fills it, then rounds
of `pgbench -c 4 -T SECONDS` alternate between the engines (with BEFORE_BUILD_DIR an earlier
build takes its turn too). After each round the container's memory is read as `docker stats`
prints it, with the cgroup's charge and its file cache from the stats endpoint. Prints each
engine's median and the ratio (keelbridge's / Docker Engine's: above 1 is more). Run as root;
skips when /usr/sbin/dockerd is missing.

KB_PG_ROOT is the root archive (a Debian root with postgresql-15, made by mmdebstrap).

Usage: bench/containers/pgbench_memory_vs_dockerd.py BUILD_DIR [ROUNDS] [BEFORE_BUILD_DIR]
  KB_PG_SCALE (10) and KB_PG_SECONDS (15) size the load."""

import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKER, DOCKERD, engine_sides, timed  # noqa: E402

PG_ROOT = os.environ.get("KB_PG_ROOT") or next(
    (path for path in ("/work/fixtures/debian-jdk-pg.tar", "/var/cache/keelbridge/debian-jdk-pg.tar") if os.path.exists(path)),
    "/work/fixtures/debian-jdk-pg.tar")
SCALE = os.environ.get("KB_PG_SCALE", "10")
SECONDS = os.environ.get("KB_PG_SECONDS", "15")
BIN = "/usr/lib/postgresql/15/bin"
SERVER = (f"mkdir -p /data/pg && chown postgres /data/pg && exec runuser -u postgres -- sh -c "
          f"'[ -f /data/pg/PG_VERSION ] || {BIN}/initdb -D /data/pg >/dev/null; exec {BIN}/postgres -D /data/pg -k /tmp'")


def as_postgres(env, command):
    return docker(env, "exec", "pg", "runuser", "-u", "postgres", "--", "sh", "-c", command)


def mebibytes(text):
    """`docker stats`' "123.4MiB" (or KiB, GiB) in MiB."""
    for unit, factor in (("KiB", 1 / 1024), ("MiB", 1), ("GiB", 1024), ("B", 1 / 1048576)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * factor
    raise ValueError(text)


class Side:
    def __init__(self, name, env, extra):
        self.name, self.env, self.extra = name, env, extra
        self.figures = []

    def setup(self):
        docker(self.env, "volume", "create", "pgvol")
        timed(self.env, "import", PG_ROOT, "pg-root:latest")
        docker(self.env, "run", "-d", "--name", "pg", "-v", "pgvol:/data", *self.extra, "pg-root", "sh", "-c", SERVER)
        for _ in range(300):
            if subprocess.run([DOCKER, "exec", "pg", f"{BIN}/pg_isready", "-h", "/tmp", "-q"], env=self.env,
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.2)
        as_postgres(self.env, f"{BIN}/pgbench -h /tmp -i -q -s {SCALE} postgres 2>/dev/null")

    def round(self):
        as_postgres(self.env, f"{BIN}/pgbench -h /tmp -c 4 -j 2 -T {SECONDS} postgres >/dev/null 2>&1")
        shown = docker(self.env, "stats", "--no-stream", "--format", "{{.MemUsage}}", "pg").stdout.split("/")[0].strip()
        sock = self.env["DOCKER_HOST"][len("unix://"):]
        raw = json.loads(subprocess.run(["curl", "-s", "--unix-socket", sock,
                                         "http://localhost/containers/pg/stats?stream=false"],
                                        check=True, capture_output=True, text=True, timeout=60).stdout)
        memory = raw.get("memory_stats", {})
        stats = memory.get("stats", {})
        self.figures.append((mebibytes(shown), memory.get("usage", 0) / 2**20, stats.get("file", 0) / 2**20,
                             stats.get("active_file", 0) / 2**20))

    def teardown(self):
        subprocess.run([DOCKER, "rm", "-f", "pg"], env=self.env, capture_output=True)
        subprocess.run([DOCKER, "volume", "rm", "-f", "pgvol"], env=self.env, capture_output=True)
        subprocess.run([DOCKER, "rmi", "pg-root"], env=self.env, capture_output=True)


def interleaved_rounds(side_class, default_rounds, report):
    """The engines' sides of `side_class` from the command line, their rounds taken in turn, then
    `report(sides, rounds)` before they are torn down."""
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else default_rounds
    with contextlib.ExitStack() as stack:
        sides = engine_sides(stack, side_class, sys.argv[1], sys.argv[3] if len(sys.argv) > 3 else None)
        for _ in range(rounds):
            for side in sides:
                side.round()
        report(sides, rounds)


def main():
    def report(sides, rounds):
        de = statistics.median(f[0] for f in sides[-1].figures)
        print(f"docker stats memory of PostgreSQL under pgbench -s {SCALE} -c 4 -T {SECONDS}, interleaved, "
              f"median of {rounds} (MiB shown; cgroup charge, file cache, active file):")
        for side in sides:
            shown = statistics.median(f[0] for f in side.figures)
            each = "; ".join(f"{a:.0f} ({b:.0f}, {c:.0f}, {d:.0f})" for a, b, c, d in side.figures)
            ratio = f", ratio {shown / de:.2f}" if side is not sides[-1] else ""
            print(f"  {side.name:10} {shown:.0f} MiB: {each}{ratio}", flush=True)
    interleaved_rounds(Side, 3, report)


if __name__ == "__main__":
    main()
