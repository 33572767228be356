#!/usr/bin/python3
"""POST /containers/{id}/exec on keelbridge over the host-service stand-in with 1 container and
with 500: the request's own time (curl's total), median of the creates, and the ratio, which
should stay within 1.10. Run as root.

Usage: bench/containers/exec_create_scaling.py BUILD_DIR [CREATES]"""

import os
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_vs_dockerd import DOCKER, Stacks  # noqa: E402

CONTAINERS = 500


def docker(env, *args):
    return subprocess.run([DOCKER, *args], env=env, check=True, capture_output=True, text=True, timeout=120)


def exec_create_median_ms(env, creates):
    sock = env["DOCKER_HOST"][len("unix://"):]
    times = []
    for _ in range(creates + 1):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--unix-socket", sock,
                              "-H", "Content-Type: application/json", "-d", '{"Cmd":["true"]}',
                              "http://localhost/containers/target/exec"],
                             check=True, capture_output=True, text=True, timeout=60).stdout.split()
        assert out[0] == "201", out
        times.append(float(out[1]))
    return statistics.median(times[1:]) * 1000  # the first create warms caches


def main():
    creates = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        env = stacks.keelbridge()
        docker(env, "run", "-d", "--name", "target", "busybox", "sleep", "600")
        one = exec_create_median_ms(env, creates)
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: docker(env, "create", "--name", f"pad{i}", "busybox", "true"),
                          range(CONTAINERS - 1)))
        many = exec_create_median_ms(env, creates)
        print(f"exec create, median of {creates}: 1 container {one:.2f} ms, {CONTAINERS} containers {many:.2f} ms, "
              f"ratio {many / one:.2f}")


if __name__ == "__main__":
    main()
