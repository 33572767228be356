"""A host whose disk fills up under running containers: a write in a container fails with
ENOSPC, and its file system stays sound and writable once space is freed (the host is a small
tmpfs mounted as the test's HOME). A file system that fails all the same is shown."""

import errno
import json
import os
import re
import subprocess
import time

import pytest

from conftest import DOCKER, busybox_stack, small_disk_stack, wait_until

DISK_SIZE = "640m"
RACE_DISK_SIZE = "700m"
ROUNDS = int(os.environ.get("KB_FILL_ROUNDS", "2"))
# Kernel messages of a write that failed below a container's file system.
BAD = re.compile(r"error|abort|data loss|lost|read-only|critical", re.IGNORECASE)


def fill(path):
    """Writes to `path` until the file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    chunk = b"\xa5" * (1 << 20)
    try:
        while True:
            os.write(fd, chunk)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


def docker(server, *args, timeout=120):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def sh(server, command):
    return docker(server, "exec", "writer", "sh", "-c", command)


def test_full_host_disk_fails_container_writes_with_enospc_and_keeps_them_sound():
    with small_disk_stack(DISK_SIZE) as (_, home, _, server):
        assert docker(server, "volume", "create", "-o", "size=64m", "small").returncode == 0
        r = docker(server, "run", "-d", "--name", "writer", "-v", "small:/data", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        r = sh(server, "head -c 4194304 /dev/urandom > /before && md5sum /before > /before.md5 && sync")
        assert r.returncode == 0, r.stderr

        filler = os.path.join(home, "filler")
        fill(filler)
        time.sleep(1.5)  # a few of the host service's space checks
        for target in ("/big", "/data/big"):  # the root and a volume
            r = sh(server, f"dd if=/dev/zero of={target} bs=1M count=256")
            assert r.returncode != 0
            assert "No space left on device" in r.stderr, r.stderr
        r = sh(server, "sync; rm -f /big /data/big; sync")
        assert r.returncode == 0, r.stderr

        os.remove(filler)
        time.sleep(1.5)
        r = sh(server, "dd if=/dev/zero of=/after bs=1M count=32 && dd if=/dev/zero of=/data/after bs=1M count=8 && "
                       "sync && touch /still-writable && md5sum -c /before.md5")
        assert r.returncode == 0, r.stdout + r.stderr
        state = json.loads(docker(server, "inspect", "writer").stdout)[0]["State"]
        assert state["Running"] and state["Error"] == ""

        # The file system comes back sound after a restart too.
        assert docker(server, "restart", "-t", "1", "writer").returncode == 0
        r = sh(server, "md5sum -c /before.md5 && test -e /still-writable && touch /again")
        assert r.returncode == 0, r.stdout + r.stderr


def loop_device_of(image):
    for device in os.listdir("/sys/block"):
        backing = os.path.join("/sys/block", device, "loop", "backing_file")
        if os.path.exists(backing):
            with open(backing) as f:
                if f.read().strip() == image:
                    return device
    return None


def test_a_failed_file_system_shows_in_inspect_and_events():
    with busybox_stack() as (home, host, server):
        r = docker(server, "run", "-d", "--name", "broken", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        image = os.path.join(home, "Library", "Application Support", "com.apple.container", "containers", "broken",
                             "rootfs.ext4")
        device = loop_device_of(image)
        assert device, "the container's root is not on a loop device"
        events = subprocess.Popen(
            [DOCKER, "events", "--until", str(int(time.time()) + 20), "--filter", "event=filesystem-error",
             "--format", "{{.Actor.Attributes.name}} {{.Actor.Attributes.error}}"],
            env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path), stdout=subprocess.PIPE, text=True)
        time.sleep(1)  # the first check takes the error count as it was at the start
        with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:
            f.write("test\n")

        inspect = lambda: json.loads(docker(server, "inspect", "broken").stdout)[0]["State"]
        assert wait_until(lambda: inspect()["Error"] != "", timeout=15)
        assert inspect()["Error"] == ("the file system at / reported errors: writes to it may have been lost and "
                                      "it may have turned read-only")
        out, _ = events.communicate(timeout=60)
        assert out.splitlines() == ["broken " + inspect()["Error"]]

        # The error stays until the image is checked, which a restart does before it mounts it.
        time.sleep(1)
        assert inspect()["Error"] != ""
        r = docker(server, "restart", "-t", "1", "broken")
        assert r.returncode == 0, r.stderr
        device = loop_device_of(image)
        with open(f"/sys/fs/ext4/{device}/errors_count") as f:
            assert f.read().strip() == "0"
        time.sleep(1)
        assert inspect()["Error"] == ""
        docker(server, "rm", "-f", "broken")


def test_space_a_container_frees_is_writable_again_on_a_nearly_full_host():
    with small_disk_stack(DISK_SIZE) as (mount, _, _, server):
        r = docker(server, "run", "-d", "--name", "writer", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        # The host keeps about 100 MiB for the container beyond its floor.
        filler = os.path.join(mount, "filler")
        stat = os.statvfs(mount)
        with open(filler, "wb") as out:
            for _ in range(max(0, stat.f_bavail * stat.f_frsize - (180 << 20)) >> 20):
                out.write(b"\0" * (1 << 20))
        time.sleep(1)
        r = sh(server, "dd if=/dev/zero of=/big bs=1M count=512; sync; du -m /big")
        assert "No space left on device" in r.stderr, r.stderr
        written = int(r.stdout.split()[0])
        assert written >= 16, r.stdout
        r = sh(server, "rm /big && sync")
        assert r.returncode == 0, r.stderr
        time.sleep(1)
        r = sh(server, f"dd if=/dev/zero of=/again bs=1M count={written // 2} && sync")
        assert r.returncode == 0, r.stderr
        state = json.loads(docker(server, "inspect", "writer").stdout)[0]["State"]
        assert state["Running"] and state["Error"] == ""


def test_a_large_volume_leaves_other_containers_their_room_on_a_roomy_disk():
    with small_disk_stack("3g") as (_, _, _, server):
        r = docker(server, "run", "-d", "--name", "holder", "-v", "big:/data", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        r = docker(server, "run", "-d", "--name", "writer", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        time.sleep(1)
        r = sh(server, "dd if=/dev/zero of=/big bs=1M count=1536 && sync && rm /big")
        assert r.returncode == 0, r.stderr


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
    """Another process fills the host disk at memory speed under a container that keeps writing
    and has just written 200 MiB: nothing its file system accepted is lost, though it syncs and
    commits while the host is full; its own writes fail with ENOSPC, and it is writable again
    once space is freed. KB_FILL_ROUNDS sets the number of rounds (2)."""
    with small_disk_stack(RACE_DISK_SIZE) as (mount, home, _, server):
        results = [one_round(server, home, mount, f"writer{i}") for i in range(ROUNDS)]
        clean = sum(1 for faults in results if not faults)
        print(f"clean rounds: {clean} of {ROUNDS}")
        assert clean == ROUNDS, [faults for faults in results if faults]
