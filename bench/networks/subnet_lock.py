#!/usr/bin/python3
"""How long stand-in daemons wait for and hold the machine-wide subnet lock while several stacks
start beside busy ones (one round of tests/e2e/networks/busy_stacks.py: stacks starting at once,
others creating, attaching and removing networks in a loop, one of them killed). Prints the
starts, and the waits and holds (median, 99th percentile, longest) from the daemons' debug logs
and the longest hold seen in /proc/locks.

Usage: bench/networks/subnet_lock.py BUILD_DIR [STARTING] [BUSY] [SECONDS]  (defaults 6 3 20)"""

import importlib.util
import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_spec = importlib.util.spec_from_file_location(
    "kb_busy_stacks", os.path.join(SOURCE, "tests", "e2e", "networks", "busy_stacks.py"))
busy_stacks = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(busy_stacks)


def percentile(values, p):
    if not values:
        return 0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def figures(name, values):
    return (f"{name}: {len(values)}, median {percentile(values, 0.5)} ms, p99 {percentile(values, 0.99)} ms, "
            f"longest {max(values, default=0)} ms")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    given = [int(a) for a in sys.argv[2:5]]
    starting, busy, seconds = given + [6, 3, 20][len(given):]
    bin_dir = os.path.join(build, "bin")
    if not os.path.exists(os.path.join(bin_dir, "hostservice-probe")):
        sys.exit("hostservice-probe not built")
    fixtures = os.path.join(build, "fixtures")
    archive = os.path.join(fixtures, "busybox-oci.tar")
    if not os.path.exists(archive):
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "make_busybox_image.py"),
                        fixtures, "--name", "busybox-oci", "--reference", "docker.io/library/busybox:latest"],
                       check=True, capture_output=True)
    stacks, busy_ones, failures, longest = busy_stacks.side_by_side(bin_dir, archive, starting, busy, seconds,
                                                                    report=lambda _: None)
    every = stacks + busy_ones
    starts = sorted(s.start_seconds for s in stacks if s.start_seconds is not None)
    if starts:
        print(f"starts: median {starts[len(starts) // 2]:.2f} s, longest {starts[-1]:.2f} s; "
              f"{sum(1 for s in stacks if s.start_error)} failed")
    print("subnet lock " + figures("waits", [w for s in every for w in s.waits]))
    print("subnet lock " + figures("holds", [h for s in every for h in s.holds]))
    print(f"subnet lock longest hold in /proc/locks while the stacks started: {longest} ms")
    for f in failures:
        print("failure:", f)


if __name__ == "__main__":
    main()
