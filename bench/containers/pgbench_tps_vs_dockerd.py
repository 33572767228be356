#!/usr/bin/python3
"""pgbench's transactions per second on PostgreSQL 15, keelbridge against a private Docker Engine:
each engine runs one server on a named volume (the server and its root as
pgbench_memory_vs_dockerd.py makes them), `pgbench -i -s 10` fills it, then rounds of
`pgbench -c 4 -j 2 -T 60` alternate between the engines (with BEFORE_BUILD_DIR an earlier build
takes its turn too). Every commit is a synced write of the write-ahead log on the volume. Prints
each engine's median TPS and the ratio (keelbridge's / Docker Engine's: below 1 is slower). Run as
root; skips when /usr/sbin/dockerd is missing.

Usage: bench/containers/pgbench_tps_vs_dockerd.py BUILD_DIR [ROUNDS] [BEFORE_BUILD_DIR]
  KB_PG_SCALE (10) and KB_PG_TPS_SECONDS (60) size the load; KB_PG_ROOT is the root archive."""

import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgbench_memory_vs_dockerd as pg  # noqa: E402

SECONDS = os.environ.get("KB_PG_TPS_SECONDS", "60")


class Side(pg.Side):
    def round(self):
        out = pg.as_postgres(self.env, f"{pg.BIN}/pgbench -h /tmp -c 4 -j 2 -T {SECONDS} postgres 2>/dev/null").stdout
        found = re.search(r"tps = ([0-9.]+)", out)
        if not found:
            raise RuntimeError(f"no tps in pgbench's output: {out}")
        self.figures.append(float(found.group(1)))


def main():
    def report(sides, rounds):
        de = statistics.median(sides[-1].figures)
        print(f"pgbench -s {pg.SCALE} -c 4 -j 2 -T {SECONDS} on a volume, interleaved, median of {rounds} (TPS):")
        for side in sides:
            tps = statistics.median(side.figures)
            each = ", ".join(f"{t:.0f}" for t in side.figures)
            ratio = f", ratio {tps / de:.2f}" if side is not sides[-1] else ""
            print(f"  {side.name:10} {tps:.0f} TPS ({each}){ratio}", flush=True)
    pg.interleaved_rounds(Side, 2, report)


if __name__ == "__main__":
    main()
