#!/usr/bin/python3
"""Stream throughput of keelbridge (over the host-service stand-in) against a private Docker
Engine, side by side in one run, same image, same CLI: `docker exec c head -c 1G /dev/zero` and
`docker exec c dd if=/dev/zero bs=1M count=1024` (a producer faster than busybox `head`) read to
the end, `docker logs` of a 100 MiB log, and the round trip of one byte through an interactive
`docker exec -i c cat`. Raw pipes from the same producers are the ceiling, measured on the host
into this reader and inside the container into `cat`; a producer writing 4 KiB blocks shows what
a pipe costs at the 4 KiB writes the CLI makes per stdout frame, and each producer alone into
/dev/null inside the container is its own ceiling. Rounds alternate between the two stacks.
Prints medians and ratios.
Skips the dockerd side when /usr/sbin/dockerd is missing.

Usage: bench/streams/streams_vs_dockerd.py BUILD_DIR [ROUNDS]"""

import os
import select
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers"))
from run_vs_dockerd import DOCKER, DOCKERD, Stacks  # noqa: E402

EXEC_BYTES = 1 << 30
LOG_BYTES = 100 << 20
ROUND_TRIPS = 200
PRODUCERS = {
    "head": ["head", "-c", str(EXEC_BYTES), "/dev/zero"],
    "dd": ["dd", "if=/dev/zero", "bs=1M", f"count={EXEC_BYTES >> 20}"],
}
SMALL_WRITES = ["dd", "if=/dev/zero", "bs=4k", f"count={EXEC_BYTES >> 12}"]


def drain(command, env=None, timeout=300):
    """Seconds to read a command's whole standard output, and the byte count. `wc -c` reads it:
    a light reader, so that the figure is the stream's and not this interpreter's."""
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counted = subprocess.run(["wc", "-c"], stdin=proc.stdout, capture_output=True, timeout=timeout)
    proc.stdout.close()
    proc.wait(timeout)
    return time.monotonic() - start, int(counted.stdout.split()[0])


def round_trip_ms(env):
    """Median milliseconds for one byte written to an interactive exec's input to come back on
    its output, over ROUND_TRIPS bytes (the first one, which waits for the exec to start, not
    counted)."""
    proc = subprocess.Popen([DOCKER, "exec", "-i", "kbs", "cat"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    times = []
    try:
        for _ in range(ROUND_TRIPS + 1):
            start = time.monotonic()
            proc.stdin.write(b"x")
            ready, _, _ = select.select([proc.stdout], [], [], 30)
            if not ready or os.read(proc.stdout.fileno(), 1) != b"x":
                raise RuntimeError("the byte did not come back through the exec")
            times.append(time.monotonic() - start)
    finally:
        proc.stdin.close()
        proc.wait(60)
    return statistics.median(times[1:]) * 1000


def inside_rate(env, producer, sink="| cat >/dev/null"):
    """GB/s of `producer` inside the container into `sink` (the exec's start included): into `cat`
    a raw pipe; into /dev/null the producer's own ceiling."""
    start = time.monotonic()
    subprocess.run([DOCKER, "exec", "kbs", "sh", "-c", " ".join(producer) + " 2>/dev/null " + sink], env=env,
                   check=True, capture_output=True, timeout=300)
    return EXEC_BYTES / (time.monotonic() - start) / 1e9


def prepare(env, extra):
    subprocess.run([DOCKER, "run", "-d", "--name", "kbs", *extra, "busybox", "sleep", "600"], env=env, check=True,
                   capture_output=True, timeout=120)
    subprocess.run([DOCKER, "run", "--name", "kbl", *extra, "busybox", "sh", "-c",
                    f"yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c {LOG_BYTES}"],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=300)


def one_round(env, results):
    """One round of every measure on one stack, appended to `results`."""
    for name, producer in PRODUCERS.items():
        results.setdefault(f"inside {name}", []).append(inside_rate(env, producer))
        results.setdefault(f"alone {name}", []).append(inside_rate(env, producer, ">/dev/null"))
        seconds, total = drain([DOCKER, "exec", "kbs", *producer], env)
        if total != EXEC_BYTES:
            raise RuntimeError(f"exec {name} gave {total} bytes")
        results.setdefault(f"exec {name}", []).append(total / seconds / 1e9)
    seconds, total = drain([DOCKER, "logs", "kbl"], env)
    if total != LOG_BYTES:
        raise RuntimeError(f"logs gave {total} bytes")
    results.setdefault("logs", []).append(seconds)


def finish(env, results):
    results["trip"] = [round_trip_ms(env)]
    subprocess.run([DOCKER, "rm", "-f", "kbs", "kbl"], env=env, capture_output=True, timeout=120)
    return {key: statistics.median(values) for key, values in results.items()}


def report(label, m, raw=None):
    for name in PRODUCERS:
        print(f"{label}: {name} alone into /dev/null in the container {m[f'alone {name}']:.2f} GB/s, "
              f"{name} | cat {m[f'inside {name}']:.2f} GB/s")
    for name in PRODUCERS:
        of_raw = f" ({m[f'exec {name}'] / raw[name]:.2f} of raw)" if raw else ""
        print(f"{label}: exec {name} 1 GiB {m[f'exec {name}']:.2f} GB/s{of_raw}")
    print(f"{label}: logs 100 MiB {m['logs']:.2f} s, one-byte exec round trip {m['trip']:.3f} ms")


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    busybox = shutil.which("busybox") or "/bin/busybox"
    raw = {name: statistics.median(EXEC_BYTES / drain([busybox, *producer], timeout=300)[0] / 1e9
                                   for _ in range(rounds))
           for name, producer in {**PRODUCERS, "dd bs=4k": SMALL_WRITES}.items()}
    for name in raw:
        print(f"raw pipe on the host (busybox {name}): {raw[name]:.2f} GB/s")
    with Stacks(os.path.abspath(sys.argv[1])) as stacks:
        kb_env = stacks.keelbridge()
        prepare(kb_env, [])
        dk_env = None
        if os.path.exists(DOCKERD):
            dk_env = stacks.dockerd()
            prepare(dk_env, ["--network", "none"])
        # Rounds alternate between the stacks, so that a change of machine load falls on both.
        kb_results, dk_results = {}, {}
        for _ in range(rounds):
            one_round(kb_env, kb_results)
            if dk_env:
                one_round(dk_env, dk_results)
        kb = finish(kb_env, kb_results)
        report("keelbridge", kb, raw)
        if not dk_env:
            print("dockerd missing: no comparison")
            return
        dk = finish(dk_env, dk_results)
        report("dockerd   ", dk)
        for name in PRODUCERS:
            print(f"keelbridge/dockerd: exec {name} {kb[f'exec {name}'] / dk[f'exec {name}']:.2f}x; "
                  f"{name} alone in the container / dockerd's exec {name}: "
                  f"{dk[f'alone {name}'] / dk[f'exec {name}']:.2f}x")
        print(f"keelbridge/dockerd: logs {dk['logs'] / kb['logs']:.2f}x faster, "
              f"round trip {dk['trip'] / kb['trip']:.2f}x faster")


if __name__ == "__main__":
    main()
