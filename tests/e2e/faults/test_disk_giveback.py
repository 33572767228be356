"""Space a container frees goes back to the host within seconds, and what it writes after reads
back the same after a restart; an image that cannot grow costs the host service no more than
an idle one."""

import hashlib
import json
import os
import subprocess
import time

import pytest

from conftest import DOCKER, busybox_stack

GIB = 1 << 30
MIB = 1 << 20


def docker(server, *args, timeout=600):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def sh(server, name, command, timeout=600):
    r = docker(server, "exec", name, "sh", "-c", command, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def app_directory(home):
    return os.path.join(home, "Library", "Application Support", "com.apple.container")


def images_of(server, home, name):
    """The image files of container `name`: its root and its volumes."""
    app = app_directory(home)
    mounts = json.loads(docker(server, "inspect", name).stdout)[0]["Mounts"]
    return [os.path.join(app, "containers", name, "rootfs.ext4")] + \
        [os.path.join(app, "volumes", m["Name"], "volume.img") for m in mounts if m["Type"] == "volume"]


def held(images):
    """Bytes of `images` allocated on the host."""
    return sum(os.stat(image).st_blocks * 512 for image in images)


def host_free(path):
    stat = os.statvfs(path)
    return stat.f_bavail * stat.f_frsize


def md5_per_mib(server, name, path):
    """The md5 of each MiB of file `path` in container `name`, read out through `docker exec`."""
    env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)
    sums = []
    with subprocess.Popen([DOCKER, "exec", name, "cat", path], env=env, stdout=subprocess.PIPE) as cat:
        while block := cat.stdout.read(MIB):
            sums.append(hashlib.md5(block).hexdigest())
    assert cat.returncode == 0
    return sums


def settled(images):
    """What `images` hold once it stays the same for a second (at most 30 s)."""
    last, deadline = held(images), time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(1)
        now = held(images)
        if now == last:
            break
        last = now
    return last


def test_freed_space_goes_back_to_the_host_and_what_is_written_after_is_kept():
    """2 GiB of random data written then removed, in a root and in a volume: what the images hold
    on the host is back within 512 MiB of before within 30 s. The disk is shared with other work,
    so the host's free space is printed and what the images hold is what is compared: it is what
    they take of the host's free space. Then random data written after the give-back has the same
    checksum for each MiB after `docker restart`."""
    if host_free("/tmp") < 12 * GIB:
        pytest.skip("needs 12 GiB free under /tmp")
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "giver", "-v", "/data", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        images = images_of(server, home, "giver")
        before = settled(images)
        for target in ("/big", "/data/big"):
            free_before = host_free(home)
            sh(server, "giver", f"head -c {2 * GIB} /dev/urandom > {target} && sync")
            written = held(images)
            assert written > before + 2 * GIB - 256 * MIB, target
            sh(server, "giver", f"rm {target} && sync")
            started = time.monotonic()
            while held(images) > before + 512 * MIB and time.monotonic() - started < 30:
                time.sleep(0.25)
            taken = time.monotonic() - started
            back = held(images)
            print(f"{target}: images held {before >> 20} MiB, {written >> 20} MiB after 2 GiB, {back >> 20} MiB "
                  f"{taken:.1f} s after its removal, {settled(images) >> 20} MiB settled; host free "
                  f"{free_before >> 20} MiB before, {host_free(home) >> 20} MiB now")
            assert back <= before + 512 * MIB, target

        # Written after the give-back, into blocks it gave up and took again.
        size = 512
        expected = {}
        for target in ("/after", "/data/after"):
            sh(server, "giver", f"head -c {size * MIB} /dev/urandom > {target} && sync")
            expected[target] = md5_per_mib(server, "giver", target)
            assert len(expected[target]) == size
        r = docker(server, "restart", "-t", "1", "giver")
        assert r.returncode == 0, r.stderr
        for target in ("/after", "/data/after"):
            sums = md5_per_mib(server, "giver", target)
            changed = [i for i, (a, b) in enumerate(zip(sums, expected[target])) if a != b]
            assert len(sums) == size and not changed, f"{target}: MiB {changed[:10]} changed"
        state = json.loads(docker(server, "inspect", "giver").stdout)[0]["State"]
        assert state["Running"] and state["Error"] == ""
        docker(server, "rm", "-f", "-v", "giver")


def test_space_freed_just_before_a_removal_goes_back_at_the_unmount():
    """2 GiB preallocated then removed in a volume, and its container removed at once: the
    volume's image, which stays, is back within 512 MiB of before when `rm` answers, not at its
    next mount."""
    if host_free("/tmp") < 8 * GIB:
        pytest.skip("needs 8 GiB free under /tmp")
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "brief", "-v", "kept:/data", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        volume = images_of(server, home, "brief")[1:]
        before = settled(volume)
        sh(server, "brief", f"fallocate -l {2 * GIB} /data/big && sync && rm /data/big && sync")
        r = docker(server, "rm", "-f", "brief")
        assert r.returncode == 0, r.stderr
        after = held(volume)
        print(f"volume image held {before >> 20} MiB before, {after >> 20} MiB when rm answered")
        assert after <= before + 512 * MIB
        docker(server, "volume", "rm", "kept")


def cpu_ticks(pid):
    """utime + stime of process `pid` and all its threads, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_an_image_that_cannot_grow_costs_no_more_than_an_idle_one():
    """A volume with size=200m, full, against the same volume empty, in the same run: the host
    service's CPU over 10 s at most twice the idle figure."""
    with busybox_stack() as (home, _, server):
        with open(os.path.join(app_directory(home), "hostd.pid")) as f:
            pid = int(f.read().strip())
        assert docker(server, "volume", "create", "-o", "size=200m", "small").returncode == 0
        r = docker(server, "run", "-d", "--name", "limited", "-v", "small:/data", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr

        def ticks_over_10_s():
            time.sleep(2)  # the checks settle on what they see
            start = cpu_ticks(pid)
            time.sleep(10)
            return cpu_ticks(pid) - start

        idle = ticks_over_10_s()
        r = docker(server, "exec", "limited", "sh", "-c", "dd if=/dev/zero of=/data/f bs=1M count=400; sync")
        assert "No space left on device" in r.stderr, r.stderr
        free = docker(server, "exec", "limited", "df", "-k", "/data").stdout.split("\n")[1].split()[3]
        full = ticks_over_10_s()
        print(f"host service CPU over 10 s: {idle} ticks idle, {full} ticks with the volume full "
              f"({free} KiB available in it)")
        # A tick is 10 ms: an idle figure of a few ticks is given a little slack.
        assert full <= 2 * max(idle, 4), (idle, full)
        docker(server, "rm", "-f", "-v", "limited")
        docker(server, "volume", "rm", "small")
