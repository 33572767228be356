#!/usr/bin/python3
"""`docker run --rm --network none big true` of a 600 MiB image (busybox and a 600 MiB file of
random bytes), end to end, keelbridge on the host-service stand-in against a private Docker
Engine, interleaved: each round removes the image, loads it again, then times the first run
after the load and a later one, on one engine and then the other. Prints the medians of the
runs and of the load with the first run, their ratios (Docker Engine's time / ours: below 1 is
slower) and what five running containers of the image hold on the host beyond the image. Skips
when /usr/sbin/dockerd is missing.

Usage: bench/containers/big_image_start.py BUILD_DIR [ROUNDS]"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_vs_dockerd import DOCKER, DOCKERD, Stacks, spread  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures"))
from make_busybox_image import root_with_random_file  # noqa: E402

BIG_BYTES = 600 << 20


def docker(env, *args, timeout=300):
    result = subprocess.run([DOCKER, *args], env=env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args)} failed ({result.returncode}): {result.stderr}")
    return result.stdout


def held_beyond_image(home, names):
    """Bytes the host holds of the containers' own files."""
    root = os.path.join(home, "Library", "Application Support", "com.apple.container", "containers")
    total = 0
    for name in names:
        for directory, _, files in os.walk(os.path.join(root, name)):
            total += sum(os.lstat(os.path.join(directory, f)).st_blocks * 512 for f in files)
    return total


def dockerd_held(dk, names, env):
    """Bytes Docker Engine holds of the containers' own layers (their upper directories)."""
    total = 0
    for name in names:
        upper = docker(env, "inspect", "-f", "{{.GraphDriver.Data.UpperDir}}", name).strip()
        total += int(subprocess.run(["du", "-sB1", upper], capture_output=True, text=True, check=True).stdout.split()[0])
    return total


def main():
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        kb_env = stacks.keelbridge()
        dk_env = stacks.dockerd()
        root = os.path.join(stacks.dk, "big-root.tar")
        root_with_random_file(stacks.oci_archive(), root, "big.bin", BIG_BYTES)
        docker(dk_env, "import", root, "big:latest")
        saved = os.path.join(stacks.dk, "big.tar")
        docker(dk_env, "save", "-o", saved, "big:latest")
        os.remove(root)
        sides = [("keelbridge", kb_env), ("dockerd", dk_env)]
        times = {name: {"first": [], "later": [], "load and first": []} for name, _ in sides}
        run = ["run", "--rm", "--network", "none", "big", "true"]
        for _ in range(rounds):
            for name, env in sides:
                subprocess.run([DOCKER, "rmi", "-f", "big:latest"], env=env, capture_output=True, timeout=120)
                start = time.monotonic()
                docker(env, "load", "-i", saved)
                loaded = time.monotonic() - start
                for which in ("first", "later"):
                    start = time.monotonic()
                    docker(env, *run)
                    times[name][which].append(time.monotonic() - start)
                times[name]["load and first"].append(loaded + times[name]["first"][-1])
        print(f"docker run --rm --network none of a 600 MiB image, interleaved, median of {rounds}:")
        for which in ("first", "later", "load and first"):
            ours = statistics.median(times["keelbridge"][which])
            theirs = statistics.median(times["dockerd"][which])
            print(f"  {which:14}: keelbridge {ours * 1000:.0f} ms ({spread(times['keelbridge'][which])}), dockerd "
                  f"{theirs * 1000:.0f} ms ({spread(times['dockerd'][which])}): {theirs / ours:.2f}x")
        names = [f"big{i}" for i in range(5)]
        for name, env in sides:
            for container in names:
                docker(env, "run", "-d", "--network", "none", "--name", container, "big", "sleep", "600")
        ours = held_beyond_image(stacks.home, names)
        theirs = dockerd_held(stacks.dk, names, dk_env)
        print(f"  five running containers hold beyond the image: keelbridge {ours >> 20} MiB, dockerd {theirs >> 20} MiB")
        for name, env in sides:
            subprocess.run([DOCKER, "rm", "-f", *names], env=env, capture_output=True, timeout=120)


if __name__ == "__main__":
    main()
