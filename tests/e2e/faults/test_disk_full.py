"""A host whose disk fills up under running containers: a write in a container fails with
ENOSPC, and its file system stays sound and writable once space is freed (the host is a small
tmpfs mounted as the test's HOME). A file system that fails all the same is shown."""

import errno
import json
import os
import subprocess
import time

import pytest

from conftest import DOCKER, busybox_stack, small_disk_stack, wait_until

DISK_SIZE = "640m"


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
