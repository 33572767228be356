#!/usr/bin/python3
"""How long a container's statfs takes while another container writes and frees 2 GiB: the
host service answers statfs on a container's images itself, so the call is a round trip to it.
A small static program (built here with gcc -static) calls statfs("/") every 200 us in one
busybox container of keelbridge over the host-service stand-in, while another container runs
`dd if=/dev/zero of=/f bs=1M count=2048; rm /f; sync`. Prints p50, p99 and the largest per
round and over all rounds; the same in a private Docker Engine (the kernel's own answer) when
/usr/sbin/dockerd is there. Run as root.

With BEFORE_BUILD_DIR, an earlier build's stack takes its turn in the same rotation (before,
after, Docker Engine, each round starting one further on).

Usage: bench/containers/trapped_call_latency.py BUILD_DIR [ROUNDS] [BEFORE_BUILD_DIR]"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKER, DOCKERD, Stacks  # noqa: E402

SAMPLER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* statfs("/") every 200 us until the file `stop` exists; one latency in us a line. */
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int n = 0;
  while (access(argv[1], F_OK) != 0 && n < 1000000) {
    struct statfs sf;
    double start = now();
    if (statfs("/", &sf) != 0) return 1;
    printf("%.1f\n", (now() - start) * 1e6);
    ++n;
    usleep(200);
  }
  return 0;
}
"""


def build_sampler(directory):
    source = os.path.join(directory, "sampler.c")
    with open(source, "w") as f:
        f.write(SAMPLER)
    subprocess.run(["gcc", "-O2", "-static", "-o", os.path.join(directory, "sampler"), source], check=True)


def percentile(ordered, p):
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def summary(samples):
    ordered = sorted(samples)
    return (f"p50 {percentile(ordered, 50) / 1000:.3f} ms, p99 {percentile(ordered, 99) / 1000:.3f} ms, "
            f"max {ordered[-1] / 1000:.1f} ms ({len(ordered)} calls)")


def round_samples(env, share):
    """The sampler's latencies (us) while the writer writes and frees 2 GiB once."""
    stop = os.path.join(share, "stop")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(stop)
    sampler = subprocess.Popen([DOCKER, "exec", "sampler", "/b/sampler", "/b/stop"], env=env, stdout=subprocess.PIPE,
                               text=True)
    try:
        docker(env, "exec", "writer", "sh", "-c", "dd if=/dev/zero of=/f bs=1M count=2048 2>/dev/null; rm /f; sync")
    finally:
        open(stop, "w").close()
        out, _ = sampler.communicate(timeout=120)
    return [float(line) for line in out.split()]


def start(env, share, extra):
    docker(env, "run", "-d", "--name", "writer", *extra, "busybox", "sleep", "3600")
    docker(env, "run", "-d", "--name", "sampler", *extra, "-v", f"{share}:/b", "busybox", "sleep", "3600")


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    share = tempfile.mkdtemp(prefix="kbtcl", dir="/tmp")
    try:
        build_sampler(share)
        with contextlib.ExitStack() as stack:
            stacks = stack.enter_context(Stacks(os.path.abspath(sys.argv[1])))
            sides = [("keelbridge", stacks.keelbridge(), [])]
            if len(sys.argv) > 3:
                before = stack.enter_context(Stacks(os.path.abspath(sys.argv[3])))
                sides.insert(0, ("before", before.keelbridge(), []))
            if os.path.exists(DOCKERD):
                sides.append(("dockerd", stacks.dockerd(), ["--network", "none"]))
            for _, env, extra in sides:
                start(env, share, extra)
            samples = {name: [] for name, _, _ in sides}
            for r in range(rounds):
                # Each round in another order: a stack's give-back of the 2 GiB falls on the
                # next side's round.
                for name, env, _ in sides[r % len(sides):] + sides[:r % len(sides)]:
                    got = round_samples(env, share)
                    samples[name] += got
                    print(f"round {r + 1} {name:10} statfs {summary(got)}", flush=True)
            print(f"statfs in one container while another writes and frees 2 GiB, {rounds} rounds:")
            for name, env, _ in sides:
                print(f"  {name:10} {summary(samples[name])}")
                docker(env, "rm", "-f", "writer", "sampler")
    finally:
        shutil.rmtree(share, ignore_errors=True)


if __name__ == "__main__":
    main()
