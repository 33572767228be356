"""Another process fills the host disk at memory speed under a container that keeps writing and
has just written 200 MiB:
nothing the container's file system accepted is lost, though it syncs and commits while the host
is full; its own writes fail with ENOSPC, and it is writable again once space is freed. KB_FILL_ROUNDS sets the number of rounds (2)."""

import json
import os
import re
import subprocess
import time

from conftest import DOCKER, small_disk_stack

DISK_SIZE = "700m"
ROUNDS = int(os.environ.get("KB_FILL_ROUNDS", "2"))
# Kernel messages of a write that failed below a container's file system.
BAD = re.compile(r"error|abort|data loss|lost|read-only|critical", re.IGNORECASE)


def docker(server, *args, timeout=120):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def loop_device_of(image):
    for device in os.listdir("/sys/block"):
        backing = os.path.join("/sys/block", device, "loop", "backing_file")
        if os.path.exists(backing):
            with open(backing) as f:
                if f.read().strip() == image:
                    return device
    return None


def kernel_log():
    return subprocess.run(["dmesg"], capture_output=True, text=True).stdout.splitlines()


def one_round(server, home, mount, name):
    """Gives the faults seen in one round (none: the round is clean)."""
    faults = []
    r = docker(server, "run", "-d", "--name", name, "busybox", "sleep", "600")
    assert r.returncode == 0, r.stderr
    image = os.path.join(home, "Library", "Application Support", "com.apple.container", "containers", name,
                         "rootfs.ext4")
    device = loop_device_of(image)
    assert device
    log_start = len(kernel_log())
    r = docker(server, "exec", "-d", name, "sh", "-c",
               "i=0; while true; do i=$((i+1)); echo line $i >> /log; sleep 0.05; done")
    assert r.returncode == 0, r.stderr
    # Just written, not yet synced.
    r = docker(server, "exec", name, "sh", "-c", "dd if=/dev/urandom of=/heavy bs=1M count=200 2>/dev/null && "
               "md5sum /heavy")
    assert r.returncode == 0, r.stderr
    heavy = r.stdout.split()[0]

    filler = os.path.join(mount, "filler")
    subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=1M"], capture_output=True)
    time.sleep(0.5)
    r = docker(server, "exec", name, "dd", "if=/dev/zero", "of=/big", "bs=1M", "count=512")
    if "No space left on device" not in r.stderr:
        faults.append("the container's dd did not get ENOSPC: " + r.stderr.strip()[-200:])
    # What the container accepted goes out while the host stays full, through a journal commit.
    docker(server, "exec", name, "sync")
    time.sleep(5.5)
    os.remove(filler)
    docker(server, "exec", name, "rm", "-f", "/big")
    time.sleep(1)
    docker(server, "exec", name, "pkill", "-f", "while true")
    r = docker(server, "exec", name, "sh", "-c", "touch /still-writable && sync && wc -l < /log")
    if r.returncode != 0:
        faults.append("not writable once space was freed: " + r.stderr.strip())
    accepted = int(r.stdout.split()[-1]) if r.stdout.split() else 0
    if docker(server, "restart", "-t", "1", name).returncode != 0:
        faults.append("restart failed")
    r = docker(server, "exec", name, "cat", "/log")
    lines = r.stdout.splitlines()
    if len(lines) < accepted or lines != [f"line {i}" for i in range(1, len(lines) + 1)]:
        faults.append(f"the log lost lines: {accepted} accepted, {len(lines)} after the restart")
    r = docker(server, "exec", name, "md5sum", "/heavy")
    if r.stdout.split()[:1] != [heavy]:
        faults.append("the file written just before lost its data: " + (r.stdout + r.stderr).strip())
    error = json.loads(docker(server, "inspect", name).stdout)[0]["State"]["Error"]
    if error:
        faults.append("State.Error: " + error)
    faults += [line for line in kernel_log()[log_start:] if re.search(rf"\b{device}\b", line) and BAD.search(line)]
    docker(server, "rm", "-f", name)
    return faults


def test_a_host_filled_at_memory_speed_loses_nothing_a_container_wrote():
    with small_disk_stack(DISK_SIZE) as (mount, home, _, server):
        results = [one_round(server, home, mount, f"writer{i}") for i in range(ROUNDS)]
        clean = sum(1 for faults in results if not faults)
        print(f"clean rounds: {clean} of {ROUNDS}")
        assert clean == ROUNDS, [faults for faults in results if faults]
