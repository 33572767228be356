"""A container's root and its default volume grow as they are written, on the host's disk: 3 GiB
of random data into each on a roomy disk read back the same after a restart, and the host holds
little of their images before they are written. A container's failure text names each of its
file systems that recorded errors."""

import json
import os
import subprocess
import time

import pytest

from conftest import DOCKER, busybox_stack, loop_device_of

SEGMENTS = 48  # of 64 MiB: 3 GiB


def docker(server, *args, timeout=600):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def sh(server, command, timeout=600):
    r = docker(server, "exec", "grower", "sh", "-c", command, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def held(path):
    """MiB of the image that the host has allocated."""
    return os.stat(path).st_blocks * 512 >> 20


def test_root_and_default_volume_take_3_gib_each_and_keep_it_across_a_restart():
    stat = os.statvfs("/tmp")
    if stat.f_bavail * stat.f_frsize < (12 << 30):
        pytest.skip("needs 12 GiB free under /tmp")
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "grower", "-v", "/data", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        app = os.path.join(home, "Library", "Application Support", "com.apple.container")
        root = os.path.join(app, "containers", "grower", "rootfs.ext4")
        mounts = json.loads(docker(server, "inspect", "grower").stdout)[0]["Mounts"]
        volume = os.path.join(app, "volumes", mounts[0]["Name"], "volume.img")
        print(f"before any write, on the host: root image {held(root)} MiB, volume image {held(volume)} MiB")
        # The content (a few MiB), the file system's metadata and a little room.
        assert held(root) < 512 and held(volume) < 512

        seed = sh(server, "head -c 67108864 /dev/urandom > /seed && md5sum < /seed").split()[0]
        for target in ("/big", "/data/big"):
            started = time.monotonic()
            sh(server, f"for i in $(seq {SEGMENTS}); do cat /seed; done > {target} && sync")
            print(f"{target}: {SEGMENTS * 64} MiB in {time.monotonic() - started:.1f} s")
        for image in (root, volume):
            assert held(image) > SEGMENTS * 64, image

        started = time.monotonic()
        r = docker(server, "restart", "-t", "1", "grower")
        assert r.returncode == 0, r.stderr
        print(f"restart with a default volume: {time.monotonic() - started:.1f} s")
        for target in ("/big", "/data/big"):
            sums = sh(server, f"i=0; while [ $i -lt {SEGMENTS} ]; do dd if={target} bs=1M skip=$((i*64)) count=64 "
                              "2>/dev/null | md5sum; i=$((i+1)); done").split()
            sums = [s for s in sums if s != "-"]
            assert sums == [seed] * SEGMENTS, target
        state = json.loads(docker(server, "inspect", "grower").stdout)[0]["State"]
        assert state["Running"] and state["Error"] == ""
        docker(server, "rm", "-f", "-v", "grower")


@pytest.mark.parametrize("volume", [[], ["-v", "/data"]], ids=["root", "default volume"])
def test_a_container_writing_at_memory_speed_from_its_start_is_not_refused(volume):
    """Its image grows from the first moment: the room it starts with lasts a few tens of ms."""
    with busybox_stack() as (_, _, server):
        target = "/data/f" if volume else "/f"
        for _ in range(3):
            r = docker(server, "run", "--rm", *volume, "busybox", "dd", "if=/dev/zero", f"of={target}", "bs=1M",
                       "count=1024")
            assert r.returncode == 0, r.stderr


def test_the_failure_names_every_file_system_with_errors():
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "grower", "-v", "/data", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        app = os.path.join(home, "Library", "Application Support", "com.apple.container")
        mounts = json.loads(docker(server, "inspect", "grower").stdout)[0]["Mounts"]
        images = [os.path.join(app, "containers", "grower", "rootfs.ext4"),
                  os.path.join(app, "volumes", mounts[0]["Name"], "volume.img")]
        inspect = lambda: json.loads(docker(server, "inspect", "grower").stdout)[0]["State"]
        time.sleep(1)
        for image in images:
            device = loop_device_of(image)
            assert device, image
            with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:
                f.write("test\n")
        expected = ("the file systems at /, /data reported errors: writes to them may have been lost and they may "
                    "have turned read-only")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and inspect()["Error"] != expected:
            time.sleep(0.2)
        assert inspect()["Error"] == expected
        docker(server, "rm", "-f", "-v", "grower")
