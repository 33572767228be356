#!/usr/bin/python3
"""`docker cp` of one directory tree into and out of a running container, and into a stopped
one, against `tar -c | tar -x` of the same tree on the host, in one run. Prints the times and
each direction's speed as a fraction of tar's (target: at least 0.5).

Usage: bench/archive/cp_vs_tar.py BUILD_DIR [MiB=500]

The stand-in gives a container about 2 GiB of free room in its root file system."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("run_vs_dockerd",
                                               os.path.join(_here, "..", "containers", "run_vs_dockerd.py"))
run_vs_dockerd = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_vs_dockerd)

DOCKER = "/usr/local/bin/docker"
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
    work = tempfile.mkdtemp(prefix="kbcp", dir="/var/tmp")
    stacks = run_vs_dockerd.Stacks(build)
    try:
        env = stacks.keelbridge()
        tree = make_tree(work, mib)
        total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
        subprocess.run(["sync"], check=True)

        host_copy = os.path.join(work, "tar-copy")
        os.makedirs(host_copy)
        t_tar = timed(f"tar -cf - -C {work} tree | tar -xf - -C {host_copy}", shell=True)
        shutil.rmtree(host_copy)

        subprocess.run([DOCKER, "run", "-d", "--name", "cpbench", "busybox", "sleep", "3600"], env=env, check=True,
                       capture_output=True, timeout=120)
        t_in = timed([DOCKER, "cp", tree, "cpbench:/root/"], env=env)
        out = os.path.join(work, "out")
        t_out = timed([DOCKER, "cp", "cpbench:/root/tree", out], env=env)
        copied = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs)
        if copied != total:
            raise RuntimeError(f"copied {copied} bytes out of {total}")
        shutil.rmtree(out)

        subprocess.run([DOCKER, "rm", "-f", "cpbench"], env=env, capture_output=True, timeout=120)
        subprocess.run([DOCKER, "create", "--name", "cpstopped", "busybox", "true"], env=env, check=True,
                       capture_output=True, timeout=120)
        subprocess.run([DOCKER, "start", "-a", "cpstopped"], env=env, check=True, capture_output=True, timeout=120)
        t_stopped = timed([DOCKER, "cp", tree, "cpstopped:/root/"], env=env)
        subprocess.run([DOCKER, "rm", "-f", "cpstopped"], env=env, capture_output=True, timeout=120)

        mb = total / (1 << 20)
        print(f"tree: {mb:.0f} MiB in {sum(len(fs) for _, _, fs in os.walk(tree))} files")
        print(f"tar -c | tar -x     {t_tar:7.2f} s  {mb / t_tar:8.1f} MiB/s")
        for label, t in (("docker cp in (running)", t_in), ("docker cp out (running)", t_out),
                         ("docker cp in (stopped)", t_stopped)):
            print(f"{label:24}{t:7.2f} s  {mb / t:8.1f} MiB/s  {t_tar / t:5.2f}x tar")
        return 0
    finally:
        stacks.__exit__(None, None, None)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
