"""A host whose disk fills up under running containers: a write in a container fails with
ENOSPC at once, nothing it accepted is lost, and its file system stays sound and writable once
space is freed (the host is a small tmpfs mounted as the test's HOME). A file system that fails
all the same is shown."""

import errno
import fcntl
import itertools
import json
import os
import random
import subprocess
import threading
import time

import pytest

from conftest import DOCKER, Server, busybox_stack, loop_device_of, program, server_args, small_disk_stack, wait_until

DISK_SIZE = "640m"
RACE_DISK_SIZE = "700m"
ROUNDS = int(os.environ.get("KB_FILL_ROUNDS", "1"))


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


class EventLines:
    """`docker events` with `format`, its lines gathered as they come."""

    def __init__(self, server, format):
        self.lines = []
        self.proc = subprocess.Popen([DOCKER, "events", "--format", format],
                                     env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)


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


FAILED_ROOT = "the file system at / reported errors: writes to it may have been lost and it may have turned read-only"
FAILED_VOLUME = FAILED_ROOT.replace(" / ", " /data ")
FAILED_BOTH = ("the file systems at /, /data reported errors: writes to them may have been lost and they may have "
               "turned read-only")


# Each case: the file systems made to fail in turn, with the container's error after each.
@pytest.mark.parametrize("steps", [[("/", FAILED_ROOT)], [("/data", FAILED_VOLUME), ("/", FAILED_BOTH)]],
                         ids=["root", "volume-then-root"])
def test_a_failed_file_system_shows_in_inspect_and_events(steps):
    """Every file system of the container that reports errors is named, a volume's too."""
    with busybox_stack() as (home, host, server):
        r = docker(server, "run", "-d", "--name", "broken", "-v", "/data", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        images = {m["Destination"]: m["Source"] for m in
                  json.loads(docker(server, "inspect", "broken").stdout)[0]["Mounts"] if m["Type"] == "volume"}
        images["/"] = os.path.join(home, "Library", "Application Support", "com.apple.container", "containers",
                                   "broken", "rootfs.ext4")
        devices = {destination: loop_device_of(image) for destination, image in images.items()}
        assert all(devices.values()), devices
        events = EventLines(server, "{{.Action}} {{.Actor.Attributes.name}} {{.Actor.Attributes.error}}")
        time.sleep(1)  # the first check takes the error count as it was at the start
        inspect = lambda: json.loads(docker(server, "inspect", "broken").stdout)[0]["State"]
        try:
            for destination, error in steps:
                with open(f"/sys/fs/ext4/{devices[destination]}/trigger_fs_error", "w") as f:
                    f.write("test\n")
                assert wait_until(lambda: inspect()["Error"] == error, timeout=15), inspect()["Error"]
            # The event comes from the server's own watch of the host service, a little later.
            last = "filesystem-error broken " + error
            assert wait_until(lambda: last in events.lines, timeout=90), events.lines
        finally:
            events.close()
        named = [line for line in events.lines if line.startswith("filesystem-error ")]
        assert named[-1] == last, events.lines

        # The errors stay until the images are checked, which a restart does before it mounts them.
        time.sleep(1)
        assert inspect()["Error"] == error
        r = docker(server, "restart", "-t", "1", "broken")
        assert r.returncode == 0, r.stderr
        for image in images.values():
            with open(f"/sys/fs/ext4/{loop_device_of(image)}/errors_count") as f:
                assert f.read().strip() == "0", image
        time.sleep(1)
        assert inspect()["Error"] == ""
        docker(server, "rm", "-f", "-v", "broken")


def test_errors_seen_while_running_are_checked_at_the_next_start_though_the_superblock_lost_them():
    """A write that failed on the host may take the superblock's record of the error with it: the
    host service's own record makes the next start check the image all the same (here the check
    mends a link count), and the error is shown until it did."""
    with busybox_stack() as (home, host, server):
        r = docker(server, "run", "-d", "--name", "lost", "busybox", "sh", "-c", "touch /f && sync && sleep 600")
        assert r.returncode == 0, r.stderr
        image = os.path.join(home, "Library", "Application Support", "com.apple.container", "containers", "lost",
                             "rootfs.ext4")
        inspect = lambda: json.loads(docker(server, "inspect", "lost").stdout)[0]["State"]
        assert wait_until(lambda: docker(server, "exec", "lost", "test", "-e", "/f").returncode == 0)
        time.sleep(1)  # the first check takes the error count as it was at the start
        with open(f"/sys/fs/ext4/{loop_device_of(image)}/trigger_fs_error", "w") as f:
            f.write("test\n")
        assert wait_until(lambda: inspect()["Error"] == FAILED_ROOT, timeout=15), inspect()["Error"]
        assert docker(server, "stop", "-t", "1", "lost").returncode == 0
        assert wait_until(lambda: loop_device_of(image) is None, timeout=15)
        for command in ("ssv state 1", "ssv error_count 0", "sif /f links_count 3"):
            subprocess.run(["debugfs", "-w", "-R", command, image], check=True, capture_output=True)
        r = docker(server, "start", "lost")
        assert r.returncode == 0, r.stderr
        r = docker(server, "exec", "lost", "stat", "-c", "%h", "/f")
        assert r.stdout.strip() == "1", r.stdout + r.stderr
        assert inspect()["Error"] == ""
        docker(server, "rm", "-f", "lost")


def test_space_a_container_frees_is_writable_again_on_a_nearly_full_host():
    with small_disk_stack(DISK_SIZE) as (mount, _, _, server):
        r = docker(server, "run", "-d", "--name", "writer", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        # About 180 MiB left on the host.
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


def test_a_run_right_after_a_removal_gets_the_space_the_removed_container_held():
    """A container fills the small host from its root, then `docker rm -f` and at once `docker run`:
    the host has the removed root's space back when `rm` answers, and the run starts. Three rounds:
    the removed root's mounts and loop device let go of it at their own pace."""
    with small_disk_stack(DISK_SIZE) as (mount, _, _, server):
        empty = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
        for round in range(3):
            r = docker(server, "run", "-d", "--name", "filler", "busybox", "sleep", "600")
            assert r.returncode == 0, r.stderr
            r = docker(server, "exec", "filler", "sh", "-c", "dd if=/dev/zero of=/fill bs=1M; sync")
            assert "No space left on device" in r.stderr, r.stderr
            r = docker(server, "rm", "-f", "filler")
            assert r.returncode == 0, r.stderr
            back = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
            r = docker(server, "run", "--rm", "busybox", "true")
            assert r.returncode == 0, f"round {round}: {r.stderr}"
            assert back >= empty - (32 << 20), f"round {round}: {back >> 20} MiB free after rm, {empty >> 20} before"


def test_a_large_volume_leaves_other_containers_their_room_on_a_roomy_disk():
    with small_disk_stack("3g") as (_, _, _, server):
        r = docker(server, "run", "-d", "--name", "holder", "-v", "big:/data", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        r = docker(server, "run", "-d", "--name", "writer", "busybox", "sleep", "600")
        assert r.returncode == 0, r.stderr
        time.sleep(1)
        r = sh(server, "dd if=/dev/zero of=/big bs=1M count=1536 && sync && rm /big")
        assert r.returncode == 0, r.stderr


# The race table: a container writes random data at memory speed into its root or a volume
# while the host disk fills, by another process or by the container alone. Every MiB a write
# was accepted for must read back the same after `docker restart`; a write may only be refused
# at once (ENOSPC). KB_FILL_ROUNDS sets the rounds per case (1).

MIB = 1 << 20
SEED_MIB = 64
ZERO_MIB_MD5 = "b6d81b360a5672d80c27430f39153e2c"
TARGETS = {"root": (), "default volume": ("-v", "/data"), "named volume": ("-v", "{name}:/data")}
# cat of the seed until the first refused write, at most this many times (more than the disk).
MAX_COPIES = 13
# A container writing alone is refused only once the host has no more than this left: what the
# host keeps for the server's own files and a step or two of an image's growth.
NEARLY_FULL_MIB = 256

WRITER = """
cd {dir} || exit 1
n=0
while [ $n -lt {copies} ]; do
  n=$((n+1))
  if cat /seed > w$n 2>/dev/null; then
    cmp -s /seed w$n && echo "accepted w$n {seed}" || echo "changed w$n"
  else
    s=$(stat -c %s w$n 2>/dev/null || echo 0)
    head -c $s /seed | cmp -s - w$n && echo "accepted w$n $((s / {mib}))" || echo "changed w$n"
    exit 0
  fi
done
"""
# Per-MiB checksums of the files named with their lengths in MiB: "file index md5" lines.
CHECKSUMS = """
while [ $# -gt 0 ]; do
  i=0
  while [ $i -lt $2 ]; do
    echo "$1 $i $(dd if=$1 bs=1M skip=$i count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
    i=$((i+1))
  done
  shift 2
done
"""


def per_mib_sums(server, name, lengths):
    """{(file, index): md5} of `lengths` ({file: MiB}) in container `name`."""
    args = [a for f, n in lengths.items() for a in (f, str(n))]
    r = docker(server, "exec", name, "sh", "-c", CHECKSUMS, "sums", *args, timeout=300)
    sums = {}
    for line in r.stdout.splitlines():
        f, i, md5 = line.split()
        sums[(f, int(i))] = md5
    return sums


def daemon_gone(host):
    """True when no host service holds the lock of `host`'s data directory."""
    lock = os.path.join(host.env["HOME"], "Library", "Application Support", "com.apple.container", "hostd.lock")
    with open(lock, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False


def test_a_stopped_container_outlives_a_stack_restart_on_a_full_host_and_keeps_its_name():
    """Neither its exit nor the host service's next start can write its record on the full host:
    it is listed all the same, its name stays taken, and with room again it starts with its data."""
    with small_disk_stack(RACE_DISK_SIZE) as (mount, home, host, server):
        r = docker(server, "run", "-d", "--name", "keeper", "busybox", "sleep", "3600")
        assert r.returncode == 0, r.stderr
        r = docker(server, "exec", "keeper", "sh", "-c", "head -c 104857600 /dev/urandom > /keep && sync")
        assert r.returncode == 0, r.stderr
        sums = per_mib_sums(server, "keeper", {"/keep": 100})
        assert len(sums) == 100
        filler = os.path.join(mount, "filler")
        fill(filler)
        assert docker(server, "stop", "-t", "1", "keeper").returncode == 0
        server.stop()
        # The host service cannot write its pid file on the full host, and still stops.
        stop = subprocess.run([program("container"), "system", "stop"], env=host.env, capture_output=True, text=True,
                              timeout=60)
        assert stop.returncode == 0 and daemon_gone(host), stop.stderr
        host.start()
        restarted = Server(home, server_args(host), env={"TMPDIR": os.path.join(mount, "t")})
        try:
            listed = docker(restarted, "ps", "-a", "--format", "{{.Names}} {{.State}}")
            assert listed.stdout.split() == ["keeper", "exited"], listed.stdout + listed.stderr
            os.truncate(filler, max(0, os.path.getsize(filler) - (250 << 20)))
            r = docker(restarted, "create", "--name", "keeper", "busybox", "true")
            assert r.returncode != 0 and "is already in use" in r.stderr, r.stdout + r.stderr
            r = docker(restarted, "start", "keeper")
            assert r.returncode == 0, r.stderr
            assert per_mib_sums(restarted, "keeper", {"/keep": 100}) == sums
        finally:
            docker(restarted, "rm", "-f", "keeper")
            restarted.stop()


def test_an_exit_code_recorded_on_a_full_host_outlives_a_stack_stop():
    """The container ends with 3 while another writer holds the host full, and the stack stops
    at once (before any retry of the record): with room again, the next stack shows 3."""
    with small_disk_stack(RACE_DISK_SIZE) as (mount, home, host, server):
        r = docker(server, "run", "-d", "--name", "quitter", "busybox", "sh", "-c",
                   "trap 'exit 3' USR1; while true; do sleep 0.1; done")
        assert r.returncode == 0, r.stderr
        filler = os.path.join(mount, "filler")
        fill(filler)
        assert docker(server, "kill", "-s", "USR1", "quitter").returncode == 0
        state = lambda s: json.loads(docker(s, "inspect", "quitter").stdout or "[{}]")[0].get("State", {})
        assert wait_until(lambda: not state(server).get("Running", True), timeout=30), state(server)
        ended = time.monotonic()
        server.stop()
        stop = subprocess.run([program("container"), "system", "stop"], env=host.env, capture_output=True, text=True,
                              timeout=60)
        assert stop.returncode == 0 and daemon_gone(host), stop.stderr
        print(f"stack stopped {time.monotonic() - ended:.2f} s after the exit")
        os.remove(filler)
        host.start()
        restarted = Server(home, server_args(host), env={"TMPDIR": os.path.join(mount, "t")})
        try:
            assert state(restarted).get("ExitCode") == 3, state(restarted)
        finally:
            docker(restarted, "rm", "-f", "quitter")
            restarted.stop()


def free_mib(mount):
    stat = os.statvfs(mount)
    return stat.f_bavail * stat.f_frsize >> 20


class HostFiller:
    """Fills the disk at `mount` from the host: "dd" at memory speed, "fallocate" at once, or
    nothing ("container": the container fills it alone)."""

    def __init__(self, kind, mount):
        self.kind, self.path, self.proc = kind, os.path.join(mount, "filler"), None

    def start(self):
        if self.kind == "dd":
            self.proc = subprocess.Popen(["dd", "if=/dev/zero", f"of={self.path}", "bs=1M"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.kind == "fallocate":
            mount = os.path.dirname(self.path)
            for _ in range(64):  # what is free may shrink meanwhile
                if subprocess.run(["fallocate", "-l", f"{free_mib(mount)}MiB", self.path],
                                  capture_output=True).returncode == 0:
                    break

    def wait(self):
        if self.proc:
            self.proc.wait(timeout=120)

    def remove(self):
        self.wait()
        if os.path.exists(self.path):
            os.remove(self.path)


def race_round(server, mount, fill, writers, rng):
    """One round: `writers` ([(container name, target)]) each write copies of a 64 MiB random
    file until refused while `fill` fills the host. Gives the faults seen (none: clean)."""
    faults = []
    events = subprocess.Popen([DOCKER, "events", "--format",
                               "{{.Action}} {{.Actor.Attributes.name}} {{.Actor.Attributes.error}}"],
                              env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    filler = HostFiller(fill, mount)
    try:
        expected = {}  # container name -> {(file, index): md5} of what was accepted
        for name, target in writers:
            volume = [a.format(name=name + "-v") for a in TARGETS[target]]
            r = docker(server, "run", "-d", "--name", name, *volume, "busybox", "sleep", "3600")
            assert r.returncode == 0, r.stderr
            # The seed stays unwritten back when the race starts.
            r = docker(server, "exec", name, "sh", "-c", f"head -c {SEED_MIB * MIB} /dev/urandom > /seed")
            assert r.returncode == 0, r.stderr
            expected[name] = {("/seed", i): md5
                              for (_, i), md5 in per_mib_sums(server, name, {"/seed": SEED_MIB}).items()}
        procs = []
        for name, target in writers:
            directory = "/w" if target == "root" else "/data"
            script = WRITER.format(dir=directory, copies=MAX_COPIES, seed=SEED_MIB, mib=MIB)
            docker(server, "exec", name, "mkdir", "-p", directory)
            procs.append((name, directory, subprocess.Popen(
                [DOCKER, "exec", name, "sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path), text=True)))
        time.sleep(rng.uniform(0, 0.5))
        filler.start()
        for name, directory, proc in procs:
            out, err = proc.communicate(timeout=300)
            for line in out.splitlines():
                word, f, *rest = line.split()
                if word == "changed":
                    faults.append(f"{name}: {directory}/{f} read back changed right after it was written")
                else:
                    expected[name].update({(f"{directory}/{f}", i): expected[name][("/seed", i)]
                                           for i in range(int(rest[0]))})
            if proc.returncode != 0:
                faults.append(f"{name}: the writer failed: {err.strip()[-200:]}")
        # What was accepted is written back while the host is still full.
        for name, _ in writers:
            docker(server, "exec", name, "sync")
        filler.wait()
        host_free = free_mib(mount)
        if fill == "container" and host_free > NEARLY_FULL_MIB:
            faults.append(f"refused with {host_free} MiB still free on the host")
        restarts = []
        time.sleep(1)
        filler.remove()
        for name, _ in writers:
            if docker(server, "ps", "-q", "--filter", f"name={name}").returncode != 0:
                faults.append("docker ps failed")
            started = time.monotonic()
            r = docker(server, "restart", "-t", "1", name)
            restarts.append(time.monotonic() - started)
            if r.returncode != 0:
                faults.append(f"{name}: restart failed: {r.stderr.strip()}")
                continue
            lengths = {}
            for f, i in expected[name]:
                lengths[f] = max(lengths.get(f, 0), i + 1)
            sums = per_mib_sums(server, name, lengths)
            lost = [key for key, md5 in expected[name].items() if sums.get(key) != md5]
            if lost:
                zeros = sum(1 for key in lost if sums.get(key) == ZERO_MIB_MD5)
                faults.append(f"{name}: {len(lost)} of {len(expected[name])} accepted MiB changed after the "
                              f"restart ({zeros} zeros), e.g. {sorted(lost)[:3]}")
            r = docker(server, "inspect", name)
            found = json.loads(r.stdout or "[]") if r.returncode == 0 else []
            if not found:
                faults.append(f"{name}: inspect after the restart failed: {r.stderr.strip()}")
                continue
            state = found[0].get("State", {})
            if state.get("Error"):
                faults.append(f"{name}: State.Error: {state['Error']}")
        time.sleep(0.5)
        events.terminate()
        faults += [f"event: {line}" for line in events.communicate(timeout=30)[0].splitlines()
                   if line.startswith("filesystem-error ")]
        accepted = sum(len(e) for e in expected.values())
        print(f"{fill} / {[t for _, t in writers]}: {accepted} MiB accepted, host free {host_free} MiB after "
              f"the writes, restart {' '.join(f'{t:.1f}' for t in restarts)} s, faults: {faults or 'none'}")
        return faults
    finally:
        if events.poll() is None:
            events.kill()
            events.wait()
        filler.remove()
        for name, target in writers:
            docker(server, "rm", "-f", "-v", name)
            if target == "named volume":
                docker(server, "volume", "rm", "-f", name + "-v")


SERIAL = itertools.count()  # container names are never reused


# The data directory on a tmpfs (`request.param`), or on XFS or btrfs: they share blocks between
# files, and btrfs copies them on write.
# XFS keeps about 100 MiB of a 700 MiB disk for itself, btrfs a little less: their disks are
# larger, so that a round (two writers' images and a volume) finds the room it finds on the tmpfs.
DISK_SIZES = {"xfs": "800m", "btrfs": "760m"}


# Yields (mount, server, the host's free MiB with the image unpacked and nothing else there).
@pytest.fixture(scope="module")
def race_disk(request):
    size = DISK_SIZES.get(request.param, RACE_DISK_SIZE)
    with small_disk_stack(size, request.param) as (mount, _, _, server):
        r = docker(server, "run", "--rm", "busybox", "true")
        assert r.returncode == 0, r.stderr
        yield mount, server, settled_free_mib(mount)


def settled_free_mib(mount):
    """The host's free MiB once what was freed there is back: XFS and btrfs give freed blocks
    back in the background, and the host service removes images after it answered."""
    readings = []

    def steady():
        subprocess.run(["sync", "-f", mount], check=False)
        readings.append(free_mib(mount))
        return len(readings) >= 3 and readings[-1] == readings[-3]

    wait_until(steady, timeout=60, interval=0.5)
    return readings[-1]


# What the host service and the server write between rounds (logs, records).
SETTLED_SLACK_MIB = 32


CASES = [(fill, [target]) for target in TARGETS for fill in ("dd", "fallocate", "container")] + [
    ("dd", ["root", "default volume"])]
# On XFS and btrfs each filler and each target once.
HOST_CASES = [CASES[0], CASES[4], CASES[8], CASES[9]]
DISKS = [("tmpfs", *case) for case in CASES] + [(fs, *case) for fs in ("xfs", "btrfs") for case in HOST_CASES]


@pytest.mark.parametrize("race_disk,fill,targets", DISKS, indirect=["race_disk"],
                         ids=[f"{d}-{f}-{'+'.join(t).replace(' ', '_')}" for d, f, t in DISKS])
def test_a_filling_disk_refuses_writes_at_once_and_never_changes_what_it_accepted(race_disk, fill, targets):
    mount, server, free_at_start = race_disk
    # The delays before the fill are drawn from a seed that a failure names (KB_FILL_SEED repeats them).
    seed = int(os.environ.get("KB_FILL_SEED") or random.SystemRandom().randrange(1 << 32))
    rng = random.Random(seed)
    results = []
    for _ in range(ROUNDS):
        # Each round starts from a settled host: the last one's room is back.
        assert wait_until(lambda: settled_free_mib(mount) >= free_at_start - SETTLED_SLACK_MIB, timeout=120), \
            f"the host has {free_mib(mount)} MiB free, {free_at_start} MiB before the first round"
        results.append(race_round(server, mount, fill, [(f"w{next(SERIAL)}", t) for t in targets], rng))
    clean = sum(1 for faults in results if not faults)
    print(f"clean rounds: {clean} of {ROUNDS} (KB_FILL_SEED={seed})")
    assert clean == ROUNDS, (f"KB_FILL_SEED={seed}", [faults for faults in results if faults])
