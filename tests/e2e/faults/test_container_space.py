"""What a container is told of its own file systems, and what it may take: df in a root and a
volume shows what the host can still give, a size-limited volume its limit; fallocate of 2 GiB
succeeds while the host has it, and fails at once with ENOSPC where it has not. A container that
trims its file systems (fstrim with CAP_SYS_ADMIN) makes no hole in its image on the host: after
a host fill and new writes, a restart reads back everything it accepted; nor can it open a loop
device through a node it makes."""

import os
import subprocess
import time

import pytest

from conftest import DOCKER, busybox_stack, loop_device_of, small_disk_stack

MIB = 1 << 20


def docker(server, *args, timeout=300):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def run(server, name, command):
    return docker(server, "exec", name, "sh", "-c", command)


def df_kib(server, name, path):
    """(size, used, available) in KiB of the file system at `path` in container `name`."""
    r = run(server, name, f"df -k {path}")
    assert r.returncode == 0, r.stderr
    size, used, available = r.stdout.splitlines()[-1].split()[1:4]
    return int(size), int(used), int(available)


def host_available_kib(path):
    stat = os.statvfs(path)
    return stat.f_bavail * stat.f_frsize >> 10


def within(value, target, share):
    return abs(value - target) <= target * share


# (what, command in the container, check of its output or None)
ROOMY_CASES = [
    ("a script that checks for 1 GiB free, then writes it",
     "a=$(df -k / | awk 'NR==2{print $4}'); [ \"$a\" -ge 1048576 ] || { echo only $a KiB; exit 1; }; "
     "dd if=/dev/zero of=/gib bs=1M count=1024 2>/dev/null && sync && rm /gib", None),
    ("fallocate of 2 GiB in the root", "fallocate -l 2G /pre && stat -c '%s %b %B' /pre && rm /pre", 2 << 30),
    ("fallocate of 2 GiB in a default volume", "fallocate -l 2G /data/pre && stat -c '%s %b %B' /data/pre "
     "&& rm /data/pre", 2 << 30),
    ("fallocate of 150 MiB in a 200 MiB volume", "fallocate -l 150M /small/pre && stat -c '%s %b %B' /small/pre "
     "&& rm /small/pre", 150 * MIB),
]


def test_a_container_sees_and_gets_what_the_host_can_give():
    stat = os.statvfs("/tmp")
    if stat.f_bavail * stat.f_frsize < (8 << 30):
        pytest.skip("needs 8 GiB free under /tmp")
    with busybox_stack() as (home, _, server):
        assert docker(server, "volume", "create", "-o", "size=200m", "small").returncode == 0
        r = docker(server, "run", "-d", "--name", "space", "-v", "/data", "-v", "small:/small", "busybox",
                   "sleep", "3600")
        assert r.returncode == 0, r.stderr
        try:
            for path in ("/", "/data"):
                size, used, available = df_kib(server, "space", path)
                host = host_available_kib(home)
                print(f"df {path}: size {size >> 10} MiB, used {used >> 10} MiB, available {available >> 10} MiB; "
                      f"host {host >> 10} MiB available")
                assert within(available, host, 0.10), path
                assert used < (512 << 10), path  # its files, not the room the host has not given
            size, used, available = df_kib(server, "space", "/small")
            print(f"df /small: size {size >> 10} MiB, used {used >> 10} MiB, available {available >> 10} MiB")
            # Its limit, less what its own metadata takes (its inode tables and journal).
            assert (200 << 10) * 0.85 <= size <= (200 << 10) and available <= size
            # statvfs through the C library (busybox's stat -f) agrees with df.
            r = run(server, "space", "stat -f -c '%a %S' /data")
            free_blocks, block = map(int, r.stdout.split())
            assert within(free_blocks * block >> 10, host_available_kib(home), 0.10)

            # The init of a new container, and a user other than root, are told the same; that user
            # is refused a directory it may not search, as the kernel refuses it.
            r = docker(server, "run", "--rm", "busybox", "df", "-k", "/")
            assert r.returncode == 0 and within(int(r.stdout.splitlines()[-1].split()[3]), host_available_kib(home),
                                                0.10), r.stdout + r.stderr
            r = run(server, "space", "mkdir -p /data/private/inner && chmod 700 /data/private")
            r = docker(server, "exec", "-u", "1000", "space", "df", "-k", "/data")
            assert r.returncode == 0 and within(int(r.stdout.splitlines()[-1].split()[3]), host_available_kib(home),
                                                0.10), r.stdout + r.stderr
            r = docker(server, "exec", "-u", "1000", "space", "stat", "-f", "/data/private/inner")
            assert r.returncode != 0 and "Permission denied" in r.stderr, r.stdout + r.stderr

            for what, command, length in ROOMY_CASES:
                r = run(server, "space", command)
                assert r.returncode == 0, f"{what}: {r.stdout} {r.stderr}"
                if length:
                    size, blocks, unit = map(int, r.stdout.split())
                    assert size == length and blocks * unit >= length, what
        finally:
            docker(server, "rm", "-f", "-v", "space")
            docker(server, "volume", "rm", "-f", "small")


def settled(measure, what, bound=30):
    """`measure()` once nothing grows or gives back: within 1 MiB of itself for 1 s, looked at
    every 0.5 s for up to `bound` seconds."""
    last = measure()
    start = since = time.monotonic()
    while time.monotonic() - since < 1:
        if time.monotonic() - start > bound:
            pytest.fail(f"{what} did not settle in {bound} s")
        time.sleep(0.5)
        now = measure()
        if abs(now - last) > MIB:
            last, since = now, time.monotonic()
    return last


@pytest.mark.parametrize("target", ["/pre", "/data/pre"], ids=["root", "default volume"])
def test_fallocate_beyond_what_a_small_host_has_fails_at_once_and_changes_nothing(target):
    # A stack of its own for each target: what the other's preallocation held does not count.
    with small_disk_stack("900m") as (mount, home, _, server):
        r = docker(server, "run", "-d", "--name", "pre", "-v", "/data", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        before = settled(lambda: host_available_kib(mount) << 10, "the host's free space") >> 10
        spare = (before << 10) - 128 * MIB  # the host keeps its floor
        # Beyond the image's room but within what the host has: given, further down.
        length = spare - 128 * MIB
        if length <= 0:
            pytest.fail(f"the host has {before >> 10} MiB free: too little to allocate beyond an image's room")
        started = time.monotonic()
        r = run(server, "pre", f"fallocate -l {spare + 512 * MIB} {target}")
        took = time.monotonic() - started
        assert r.returncode != 0 and "No space left on device" in r.stderr, r.stdout + r.stderr
        # Refused, not held up: the bound is one only a call left waiting (for room, or hung) would
        # pass. How fast the refusal is, is bench/containers/refused_fallocate.py's figure.
        assert took < 60, took
        # Nothing grown for the refused call, nothing left behind but an empty file at most.
        assert host_available_kib(mount) >= before - (16 << 10), target
        r = run(server, "pre", f"[ ! -e {target} ] || [ $(stat -c %b {target}) -eq 0 ]")
        assert r.returncode == 0, target
        r = run(server, "pre", f"fallocate -l {length} {target} && stat -c %s {target} && rm {target} && sync")
        assert r.returncode == 0 and r.stdout.split()[0] == str(length), r.stdout + r.stderr


def root_image(home, name):
    return os.path.join(home, "Library", "Application Support", "com.apple.container", "containers", name,
                        "rootfs.ext4")


def held_bytes(path):
    return os.stat(path).st_blocks * 512


def test_a_preallocation_grows_the_image_by_what_it_asked_and_no_further():
    stat = os.statvfs("/tmp")
    if stat.f_bavail * stat.f_frsize < (16 << 30):
        pytest.skip("needs 16 GiB free under /tmp")
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "prealloc", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        image = root_image(home, "prealloc")
        before = settled(lambda: held_bytes(image), "the root image")
        r = run(server, "prealloc", "fallocate -l 2G /pre")
        assert r.returncode == 0, r.stderr
        # Sampled while the growth checks look at it: the preallocation is no writer's rate.
        most = 0
        for _ in range(20):
            most = max(most, held_bytes(image) - before)
            time.sleep(0.5)
        # At most what it asked and the room an image of what it then holds keeps: a seventh
        # of what it uses, 128 MiB at the least.
        kept = max(128 * MIB, (before + (2 << 30)) // 7)
        print(f"held {before >> 20} MiB before, at most {most >> 20} MiB more after fallocate -l 2G")
        assert (2 << 30) - 128 * MIB <= most <= (2 << 30) + kept, most >> 20


def test_a_preallocation_of_blocks_a_file_has_takes_nothing_on_a_full_host():
    with small_disk_stack("700m") as (mount, _, _, server):
        r = docker(server, "run", "-d", "--name", "again", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        r = run(server, "again", f"head -c {8 * MIB} /dev/urandom > /p && fallocate -l 200M /p && sync")
        assert r.returncode == 0, r.stderr
        accepted = sums(server, "again", "/p", 8)
        # Another writer fills the image and the host, which it leaves 60 MiB free, below its floor.
        r = run(server, "again", "dd if=/dev/zero of=/fill bs=1M 2>&1; sync")
        assert "No space left on device" in r.stdout, r.stdout + r.stderr
        filler = os.path.join(mount, "filler")
        with open(filler, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, (host_available_kib(mount) << 10) - 60 * MIB)
        try:
            assert host_available_kib(mount) <= 64 << 10
            r = run(server, "again", "fallocate -l 200M /p && stat -c %s /p")
            assert r.returncode == 0 and r.stdout.split()[0] == str(200 * MIB), r.stdout + r.stderr
            assert sums(server, "again", "/p", 8) == accepted
        finally:
            os.remove(filler)


SUMS = "i=0; while [ $i -lt $2 ]; do dd if=$1 bs=1M skip=$i count=1 2>/dev/null | md5sum; i=$((i+1)); done"


def sums(server, name, path, mib):
    r = docker(server, "exec", name, "sh", "-c", SUMS, "sums", path, str(mib))
    assert r.returncode == 0, r.stderr
    return [line.split()[0] for line in r.stdout.splitlines()]


@pytest.mark.parametrize("target", ["/w", "/data/w"], ids=["root", "default volume"])
def test_fstrim_in_a_container_makes_no_hole_and_loses_nothing(target):
    with small_disk_stack("700m") as (mount, home, _, server):
        r = docker(server, "run", "-d", "--name", "trim", "--cap-add", "SYS_ADMIN", "-v", "/data", "busybox",
                   "sleep", "3600")
        assert r.returncode == 0, r.stderr
        # Room the image took for a write and no longer holds data: what a trim would hand back.
        directory = os.path.dirname(target)
        r = run(server, "trim", f"dd if=/dev/zero of={target}.old bs=1M count=96 2>/dev/null && sync && "
                                f"rm {target}.old && sync")
        assert r.returncode == 0, r.stderr
        r = run(server, "trim", f"fstrim -v {directory}")
        print(f"fstrim {directory}: {r.returncode} {r.stdout.strip()} {r.stderr.strip()}")
        # Nor through a node of its image's loop device that it makes itself.
        device = loop_device_of(os.path.join(home, "Library", "Application Support", "com.apple.container",
                                             "containers", "trim", "rootfs.ext4"))
        r = run(server, "trim", f"mknod /loop b 7 {device[len('loop'):]} && dd if=/loop of=/dev/null bs=4096 count=1")
        assert r.returncode != 0 and "Operation not permitted" in r.stderr, r.stdout + r.stderr
        filler = os.path.join(mount, "filler")
        subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=1M"], capture_output=True)
        try:
            # What the container's file system counts as free, the trimmed blocks among it.
            run(server, "trim", f"head -c {160 * MIB} /dev/urandom > {target}; sync")
            r = run(server, "trim", f"stat -c %s {target}")
            mib = int(r.stdout) // MIB
            assert mib > 0, r.stdout + r.stderr
            accepted = sums(server, "trim", target, mib)
        finally:
            os.remove(filler)
        # Written back while the host was full; the restart itself needs a little room.
        r = docker(server, "restart", "-t", "1", "trim")
        assert r.returncode == 0, r.stderr
        changed = [i for i, (a, b) in enumerate(zip(accepted, sums(server, "trim", target, mib))) if a != b]
        assert not changed, f"MiB {changed[:5]}... of {mib} accepted changed after the restart"


@pytest.mark.parametrize("path", ["/", "/data"], ids=["root", "default volume"])
def test_calls_from_a_second_thread_are_answered_as_from_the_main_thread(path, tmp_path):
    # Java runs main on a second thread; Go, RocksDB and InnoDB allocate from worker threads.
    stat = os.statvfs("/tmp")
    if stat.f_bavail * stat.f_frsize < (8 << 30):
        pytest.skip("needs 8 GiB free under /tmp")
    program = tmp_path / "thread_calls"
    r = subprocess.run(["gcc", "-O2", "-static", "-pthread", "-o", str(program),
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "thread_calls.c")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with busybox_stack() as (home, _, server):
        r = docker(server, "run", "-d", "--name", "threads", "-v", "/data", "-v", f"{tmp_path}:/t:ro", "busybox",
                   "sleep", "3600")
        assert r.returncode == 0, r.stderr
        try:
            held = 0  # MiB the image keeps of what an earlier call allocated and freed, until it gives it back
            for where in ("thread", "main"):  # the thread first: the image has no room taken yet
                # Other work on the machine moves the host's figure: the container's lies near it.
                before = host_available_kib(home) >> 10
                r = docker(server, "exec", "threads", "/t/thread_calls", where, path)
                after = host_available_kib(home) >> 10
                assert r.returncode == 0, r.stderr
                by_path, by_fd, allocated = map(int, r.stdout.split())
                print(f"{path} from the {where} thread: statfs {by_path} MiB, fstatfs {by_fd} MiB available, "
                      f"fallocate 2 GiB: {os.strerror(allocated) if allocated else 'ok'}; host {before}-{after} MiB, "
                      f"{held} MiB held")
                for seen in (by_path, by_fd):
                    assert min(before, after) * 0.9 <= seen <= (max(before, after) + held) * 1.1, where
                assert allocated == 0, where
                held += 2048
        finally:
            docker(server, "rm", "-f", "-v", "threads")
