#!/usr/bin/python3
"""A 3-step `DOCKER_BUILDKIT=0 docker build --no-cache` (FROM busybox, COPY, RUN): keelbridge over
the stand-in's builder against a private Docker Engine's legacy builder, side by side in one
run, same image, same CLI. Prints the medians and their ratio; the first build of each (builder
start, base image import) is reported apart. Skips when /usr/sbin/dockerd is missing.

Usage: bench/build/build_vs_dockerd.py BUILD_DIR [RUNS]"""

import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

_spec = importlib.util.spec_from_file_location(
    "run_vs_dockerd", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers",
                                   "run_vs_dockerd.py"))
_run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_run)

DOCKERFILE = "FROM busybox\nCOPY payload.txt /payload.txt\nRUN wc -c /payload.txt > /size.txt\n"


def timed_builds(env, context, runs):
    times = []
    for i in range(runs + 1):
        start = time.monotonic()
        result = subprocess.run([_run.DOCKER, "build", "--no-cache", "--network", "none", "-q", "-t", f"bench:{i}",
                                 context], env=dict(env, DOCKER_BUILDKIT="0"), capture_output=True, text=True,
                                timeout=300)
        if result.returncode != 0:
            raise RuntimeError(f"docker build failed ({result.returncode}): {result.stdout} {result.stderr}")
        times.append(time.monotonic() - start)
    return times[0], times[1:]


def main():
    if not os.path.exists(_run.DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with _run.Stacks(os.path.abspath(sys.argv[1])) as stacks, tempfile.TemporaryDirectory() as context:
        with open(os.path.join(context, "Dockerfile"), "w") as f:
            f.write(DOCKERFILE)
        with open(os.path.join(context, "payload.txt"), "w") as f:
            f.write("x" * 100000)
        kb_env = stacks.keelbridge()
        dk_env = stacks.dockerd()
        kb_first, kb = timed_builds(kb_env, context, runs)
        de_first, de = timed_builds(dk_env, context, runs)
        kb_median, de_median = statistics.median(kb), statistics.median(de)
        print(f"3-step docker build --no-cache, median of {runs}: keelbridge {kb_median * 1000:.0f} ms, "
              f"dockerd {de_median * 1000:.0f} ms, ratio {kb_median / de_median:.2f} "
              f"(first build: keelbridge {kb_first * 1000:.0f} ms, dockerd {de_first * 1000:.0f} ms)")


if __name__ == "__main__":
    main()
