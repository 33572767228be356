#!/usr/bin/python3
"""`docker ps -a` with 200 containers on keelbridge (over the host-service stand-in) and on a
private Docker Engine, side by side in one run (the CLI's time and the request's own), and 50
parallel `docker run --rm` on keelbridge with every exit code checked and no container left
behind. Prints the medians, their ratios and the parallel run's tally. Skips the comparison when
/usr/sbin/dockerd is missing. Run as root.

Usage: bench/containers/ps_vs_dockerd.py BUILD_DIR [RUNS]"""

import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_vs_dockerd import DOCKER, DOCKERD, Stacks  # noqa: E402

CONTAINERS = 200
PARALLEL_RUNS = 50


def docker(env, *args, check=True, timeout=120):
    return subprocess.run([DOCKER, *args], env=env, check=check, capture_output=True, text=True, timeout=timeout)


def create_many(env, extra):
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda i: docker(env, "create", *extra, "--name", f"ps{i}", "busybox", "true"),
                      range(CONTAINERS)))


def median_ms(env, runs):
    times = []
    for _ in range(runs + 1):
        start = time.monotonic()
        docker(env, "ps", "-a")
        times.append(time.monotonic() - start)
    return statistics.median(times[1:]) * 1000  # the first listing warms caches


def api_median_ms(env, runs):
    """The server's own time for GET /containers/json?all=1 (curl's total, no CLI start-up)."""
    sock = env["DOCKER_HOST"][len("unix://"):]
    times = []
    for _ in range(runs + 1):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--unix-socket", sock,
                              "http://localhost/containers/json?all=1"], check=True, capture_output=True, text=True,
                             timeout=60).stdout
        times.append(float(out))
    return statistics.median(times[1:]) * 1000


def parallel_runs(env):
    """50 `docker run --rm` at once, exit codes 0..4: how many answered their own code, and
    how many of their containers are left."""
    def one(i):
        result = subprocess.run([DOCKER, "run", "--rm", "--name", f"par{i}", "busybox", "sh", "-c", f"exit {i % 5}"],
                                env=env, capture_output=True, text=True, timeout=300)
        return result.returncode == i % 5
    start = time.monotonic()
    with ThreadPoolExecutor(PARALLEL_RUNS) as pool:
        right = sum(pool.map(one, range(PARALLEL_RUNS)))
    elapsed = time.monotonic() - start
    time.sleep(1)
    left = [n for n in docker(env, "ps", "-a", "--format", "{{.Names}}").stdout.split() if n.startswith("par")]
    return right, len(left), elapsed


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        kb_env = stacks.keelbridge()
        right, left, elapsed = parallel_runs(kb_env)
        print(f"{PARALLEL_RUNS} parallel docker run --rm: {right} answered their exit code, {left} containers left, "
              f"{elapsed:.1f} s")
        create_many(kb_env, [])
        kb, kb_api = median_ms(kb_env, runs), api_median_ms(kb_env, runs)
        if not os.path.exists(DOCKERD):
            print(f"docker ps -a with {CONTAINERS} containers, median of {runs}: keelbridge {kb:.0f} ms "
                  "(dockerd missing: no comparison)")
            return
        dk_env = stacks.dockerd()
        create_many(dk_env, ["--network", "none"])
        de, de_api = median_ms(dk_env, runs), api_median_ms(dk_env, runs)
        print(f"docker ps -a with {CONTAINERS} containers, median of {runs}: keelbridge {kb:.0f} ms, "
              f"dockerd {de:.0f} ms, dockerd/keelbridge {de / kb:.2f}x")
        print(f"GET /containers/json?all=1 with {CONTAINERS} containers, median of {runs}: keelbridge {kb_api:.1f} ms, "
              f"dockerd {de_api:.1f} ms, dockerd/keelbridge {de_api / kb_api:.2f}x")


if __name__ == "__main__":
    main()
