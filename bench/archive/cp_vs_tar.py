#!/usr/bin/python3
"""`docker cp` of one directory tree into and out of a running container, and into a stopped
one, against `tar -c | tar -x` of the same tree on the host, in one run. Prints the median times
and each direction's speed as a fraction of tar's (target: at least 0.5). The host's disk is
synced before each timed step.

Usage: bench/archive/cp_vs_tar.py BUILD_DIR [MiB=500] [RUNS=3]

The stand-in gives a container about 2 GiB of free room in its root file system."""

import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("run_vs_dockerd",
                                               os.path.join(_here, "..", "containers", "run_vs_dockerd.py"))
run_vs_dockerd = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_vs_dockerd)

DOCKER = shutil.which("docker") or "/usr/bin/docker"
FILE_MIB = 8


def make_tree(root, mib):
    """`mib` MiB in files of 8 MiB, plus 200 small files in a few directories."""
    tree = os.path.join(root, "tree")
    os.makedirs(tree)
    block = os.urandom(1 << 20)
    for n in range(max(1, mib // FILE_MIB)):
        with open(os.path.join(tree, f"big-{n:03}.bin"), "wb") as out:
            for k in range(FILE_MIB):
                out.write(block[k:] + block[:k])
    for n in range(200):
        sub = os.path.join(tree, f"dir-{n % 10}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"small-{n}.txt"), "w") as out:
            out.write(f"file {n}\n" * 64)
    return tree


def timed(args, env=None, shell=False):
    # Each step starts from a quiet disk: what an earlier step left to write back is not
    # charged to the next (a copy out of a running container flushes the container first).
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    result = subprocess.run(args, env=env, shell=shell, capture_output=True, text=True, timeout=1200)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise RuntimeError(f"{args} failed ({result.returncode}): {result.stderr}")
    return elapsed


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="kbcp", dir="/var/tmp")
    stacks = run_vs_dockerd.Stacks(build)
    try:
        env = stacks.keelbridge()
        tree = make_tree(work, mib)
        total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
        subprocess.run(["sync"], check=True)

        times = {"tar": [], "in": [], "out": [], "stopped": []}
        for run in range(runs):
            host_copy = os.path.join(work, "tar-copy")
            os.makedirs(host_copy)
            times["tar"].append(timed(f"tar -cf - -C {work} tree | tar -xf - -C {host_copy}", shell=True))
            shutil.rmtree(host_copy)

            running, stopped = f"cpbench{run}", f"cpstopped{run}"
            subprocess.run([DOCKER, "run", "-d", "--name", running, "busybox", "sleep", "3600"], env=env, check=True,
                           capture_output=True, timeout=120)
            times["in"].append(timed([DOCKER, "cp", tree, f"{running}:/root/"], env=env))
            out = os.path.join(work, "out")
            times["out"].append(timed([DOCKER, "cp", f"{running}:/root/tree", out], env=env))
            copied = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs)
            if copied != total:
                raise RuntimeError(f"copied {copied} bytes out of {total}")
            shutil.rmtree(out)

            subprocess.run([DOCKER, "rm", "-f", running], env=env, capture_output=True, timeout=120)
            subprocess.run([DOCKER, "create", "--name", stopped, "busybox", "true"], env=env, check=True,
                           capture_output=True, timeout=120)
            subprocess.run([DOCKER, "start", "-a", stopped], env=env, check=True, capture_output=True, timeout=120)
            times["stopped"].append(timed([DOCKER, "cp", tree, f"{stopped}:/root/"], env=env))
            subprocess.run([DOCKER, "rm", "-f", stopped], env=env, capture_output=True, timeout=120)

        mb = total / (1 << 20)
        t_tar = statistics.median(times["tar"])
        print(f"tree: {mb:.0f} MiB in {sum(len(fs) for _, _, fs in os.walk(tree))} files, median of {runs}")
        print(f"tar -c | tar -x     {t_tar:7.2f} s  {mb / t_tar:8.1f} MiB/s")
        for label, key in (("docker cp in (running)", "in"), ("docker cp out (running)", "out"),
                           ("docker cp in (stopped)", "stopped")):
            t = statistics.median(times[key])
            print(f"{label:24}{t:7.2f} s  {mb / t:8.1f} MiB/s  {t_tar / t:5.2f}x tar")
        return 0
    finally:
        stacks.__exit__(None, None, None)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
