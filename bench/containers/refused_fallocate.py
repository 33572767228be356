#!/usr/bin/python3
"""How fast a container's fallocate beyond what the host has is refused: keelbridge over the
host-service stand-in with HOME on a 900 MiB tmpfs, a busybox container calling
`fallocate -l <host free + 512 MiB> /f` in its root and in a default volume (ENOSPC, nothing
allocated). Prints the median `docker exec` time of the refused call and of `docker exec true`
beside it (the exec's own cost), per target. Run as root.

Usage: bench/containers/refused_fallocate.py BUILD_DIR [ROUNDS]"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_vs_dockerd import DOCKER, Stacks  # noqa: E402

MIB = 1 << 20


def timed_exec(env, *command):
    started = time.monotonic()
    r = subprocess.run([DOCKER, "exec", "pre", *command], env=env, capture_output=True, text=True, timeout=300)
    return time.monotonic() - started, r


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    stacks = Stacks(os.path.abspath(sys.argv[1]))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=900m,mode=0755", "tmpfs", stacks.home], check=True)
    try:
        env = stacks.keelbridge()
        subprocess.run([DOCKER, "run", "-d", "--name", "pre", "-v", "/data", "busybox", "sleep", "3600"], env=env,
                       check=True, capture_output=True, timeout=120)
        for target in ("/pre", "/data/pre"):
            refused, plain = [], []
            for _ in range(rounds):
                stat = os.statvfs(stacks.home)
                length = stat.f_bavail * stat.f_frsize + 512 * MIB
                took, r = timed_exec(env, "fallocate", "-l", str(length), target)
                if r.returncode == 0 or "No space left on device" not in r.stderr:
                    sys.exit(f"{target}: fallocate of {length >> 20} MiB was not refused: {r.stderr}")
                refused.append(took)
                plain.append(timed_exec(env, "true")[0])
                subprocess.run([DOCKER, "exec", "pre", "rm", "-f", target], env=env, capture_output=True)
            print(f"{target}: refused fallocate median {statistics.median(refused) * 1000:.0f} ms "
                  f"(max {max(refused) * 1000:.0f} ms), exec true median {statistics.median(plain) * 1000:.0f} ms, "
                  f"{rounds} rounds")
        subprocess.run([DOCKER, "rm", "-f", "-v", "pre"], env=env, capture_output=True, timeout=120)
    finally:
        stacks.__exit__(None, None, None)
        subprocess.run(["umount", "-l", stacks.home], capture_output=True)
        os.rmdir(stacks.home)

if __name__ == "__main__":
    main()
