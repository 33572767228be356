#!/usr/bin/python3
"""`docker run --rm --network none busybox true` end to end: keelbridge on the host-service
stand-in against a private Docker Engine (which has no bridge), same image, same CLI, same
options. The runs alternate between the two engines, so that a change of load on the machine
falls on both. Prints the medians, the spread and their ratio, and the CPU time the stand-in and
keelbridge spend per run. Skips when /usr/sbin/dockerd is missing.

With BEFORE_BUILD_DIR, an earlier build's stack takes its turn in the same rotation (before,
after, Docker Engine), for a before/after comparison from one run. KB_BENCH_DIR puts every
stack's data (both engines') in that directory instead of /tmp: another host file system.

Usage: bench/containers/run_vs_dockerd.py BUILD_DIR [RUNS] [BEFORE_BUILD_DIR]"""

import contextlib
import io
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

DOCKER = shutil.which("docker") or "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"


def docker_save_archive(oci_archive, out_path):
    """The OCI layout plus the manifest.json of a docker save, so that either server loads it."""
    with tarfile.open(oci_archive) as src:
        index = json.load(src.extractfile("index.json"))
        manifest_digest = index["manifests"][0]["digest"].split(":")[1]
        manifest = json.load(src.extractfile(f"blobs/sha256/{manifest_digest}"))
        with tarfile.open(out_path, "w") as dst:
            for member in src.getmembers():
                dst.addfile(member, src.extractfile(member) if member.isfile() else None)
            entry = [{"Config": "blobs/sha256/" + manifest["config"]["digest"].split(":")[1],
                      "RepoTags": ["busybox:latest"],
                      "Layers": ["blobs/sha256/" + layer["digest"].split(":")[1] for layer in manifest["layers"]]}]
            data = json.dumps(entry).encode()
            info = tarfile.TarInfo("manifest.json")
            info.size = len(data)
            dst.addfile(info, io.BytesIO(data))


def timed_run(env):
    return timed(env, "run", "--rm", "--network", "none", "busybox", "true", timeout=120)


def cpu_seconds(pids):
    """User and system time of `pids` and of their reaped children."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += sum(int(f) for f in fields[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def spread(times):
    ordered = sorted(t * 1000 for t in times)
    quartiles = statistics.quantiles(ordered, n=4)
    return f"min {ordered[0]:.0f}, quartiles {quartiles[0]:.0f}-{quartiles[2]:.0f}, max {ordered[-1]:.0f}"


def timed(env, *args, timeout=600):
    """Seconds a docker command takes; fails when it does."""
    start = time.monotonic()
    r = subprocess.run([DOCKER, *args], env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args)} failed: {r.stderr}")
    return time.monotonic() - start


def print_interleaved(title, sides, runs, measure, unit="ms", scale=1000):
    """Times `measure(side)` for each side (objects with a `name`, one of them "dockerd") once to
    warm caches, then `runs` rounds in turn; prints each side's median and its ratio to Docker
    Engine's (Docker Engine's time / its own: below 1 is slower). `unit` and `scale` print another
    measure (bytes as MB: "MB", 1e-6)."""
    times = {side.name: [] for side in sides}
    for side in sides:
        measure(side)
    for _ in range(runs):
        for side in sides:
            times[side.name].append(measure(side))
    de = statistics.median(times["dockerd"])
    print(f"{title}, interleaved, median of {runs}:")
    for side in sides:
        median = statistics.median(times[side.name])
        each = ", ".join(f"{t * scale:.0f}" for t in times[side.name])
        ratio = f", ratio {de / median:.2f}" if side.name != "dockerd" and median > 0 else ""
        print(f"  {side.name:10} {median * scale:.0f} {unit} ({each}){ratio}", flush=True)


def engine_sides(stack, side_class, build, before_build=None):
    """`side_class(name, env, extra)` for keelbridge (an earlier build's first with `before_build`) and
    for Docker Engine, last, each set up and torn down when `stack` closes."""
    stacks = stack.enter_context(Stacks(os.path.abspath(build)))
    sides = [side_class("keelbridge", stacks.keelbridge(), [])]
    if before_build:
        before = stack.enter_context(Stacks(os.path.abspath(before_build)))
        sides.insert(0, side_class("before", before.keelbridge(), []))
    sides.append(side_class("dockerd", stacks.dockerd(), ["--network", "none"]))
    for side in sides:
        side.setup()
        stack.callback(side.teardown)
    return sides


def wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.05)


class Stacks:
    """keelbridge over the stand-in and, on demand, a private Docker Engine, both with busybox;
    everything started is stopped and removed on exit."""

    def __init__(self, build):
        self.bin_dir = os.path.join(build, "bin")
        self.source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        where = os.environ.get("KB_BENCH_DIR", "/tmp")
        self.home = tempfile.mkdtemp(prefix="kbrun", dir=where)
        self.dk = tempfile.mkdtemp(prefix="dk", dir=where)
        self.env = dict(os.environ, HOME=self.home,
                        PATH=self.bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                        DOCKER_CONFIG=os.path.join(self.home, ".docker"),
                        # No resolver file: the gateways relay no name off the machine.
                        HOSTSERVICE_RESOLV_CONF=os.path.join(self.home, "resolv.conf"),
                        # Nor do its NAT networks reach beyond: the machine's packet filter stays as it is.
                        HOSTSERVICE_NFT="")
        self.fixtures = os.path.join(build, "fixtures")
        self.server = self.dockerd_process = None

    def __enter__(self):
        return self

    def oci_archive(self):
        oci = os.path.join(self.fixtures, "busybox-oci.tar")
        if not os.path.exists(oci):
            subprocess.run(["/usr/bin/python3", os.path.join(self.source, "tests", "fixtures", "make_busybox_image.py"),
                            self.fixtures, "--name", "busybox-oci", "--reference", "docker.io/library/busybox:latest"],
                           check=True, capture_output=True)
        return oci

    def keelbridge(self):
        """Starts the stand-in and keelbridge; gives the environment of a CLI aimed at it."""
        oci = self.oci_archive()
        tool = os.path.join(self.bin_dir, "container")
        subprocess.run([tool, "system", "start", "--enable-kernel-install"], env=self.env, check=True,
                       capture_output=True, timeout=120)
        subprocess.run([tool, "image", "load", "--input", oci], env=self.env, check=True, capture_output=True,
                       timeout=120)
        socket_path = os.path.join(self.home, ".keelbridge", "container.sock")
        self.server = subprocess.Popen([os.path.join(self.bin_dir, "keelbridge")], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(socket_path)
        time.sleep(0.5)
        return dict(self.env, DOCKER_HOST="unix://" + socket_path)

    def dockerd(self):
        """Starts a private Docker Engine with busybox loaded; gives the CLI's environment."""
        archive = os.path.join(self.dk, "busybox-save.tar")
        docker_save_archive(self.oci_archive(), archive)
        dockerd_socket = os.path.join(self.dk, "docker.sock")
        with open(os.path.join(self.dk, "dockerd.log"), "wb") as log:
            self.dockerd_process = subprocess.Popen([DOCKERD, "--host", "unix://" + dockerd_socket, "--data-root",
                                             os.path.join(self.dk, "root"), "--exec-root", os.path.join(self.dk, "exec"),
                                             "--pidfile", os.path.join(self.dk, "dockerd.pid"), "--iptables=false",
                                             "--bridge=none"], stdout=log, stderr=log)
        wait_for(dockerd_socket)
        dk_env = dict(self.env, DOCKER_HOST="unix://" + dockerd_socket)
        for _ in range(100):
            if subprocess.run([DOCKER, "version"], env=dk_env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run([DOCKER, "load", "-i", archive], env=dk_env, check=True, capture_output=True, timeout=120)
        return dk_env

    def keelbridge_pids(self):
        """keelbridge and the stand-in's daemon."""
        pidfile = os.path.join(self.home, "Library", "Application Support", "com.apple.container", "hostd.pid")
        pids = [self.server.pid]
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                pids.append(int(f.read().split()[0]))
        return pids

    def __exit__(self, *exc):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(30)
        subprocess.run([os.path.join(self.bin_dir, "container"), "system", "stop"], env=self.env, capture_output=True,
                       timeout=60)
        if self.dockerd_process and self.dockerd_process.poll() is None:
            self.dockerd_process.send_signal(signal.SIGTERM)
            try:
                self.dockerd_process.wait(30)
            except subprocess.TimeoutExpired:
                self.dockerd_process.kill()
        shutil.rmtree(self.home, ignore_errors=True)
        subprocess.run(["umount", "-R", os.path.join(self.dk, "root")], capture_output=True)
        shutil.rmtree(self.dk, ignore_errors=True)
        return False


def main():
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with contextlib.ExitStack() as stack:
        stacks = stack.enter_context(Stacks(os.path.abspath(sys.argv[1])))
        sides = [("keelbridge", stacks, stacks.keelbridge())]
        if len(sys.argv) > 3:
            before = stack.enter_context(Stacks(os.path.abspath(sys.argv[3])))
            sides.insert(0, ("before", before, before.keelbridge()))
        dk_env = stacks.dockerd()
        times = {name: [] for name, _, _ in sides}
        cpu = {name: [] for name, _, _ in sides}
        de = []
        for _, _, env in sides:  # the first run of each warms caches
            timed_run(env)
        timed_run(dk_env)
        pids = {name: side.keelbridge_pids() for name, side, _ in sides}
        for _ in range(runs):
            for name, _, env in sides:
                start_cpu = cpu_seconds(pids[name])
                times[name].append(timed_run(env))
                cpu[name].append(cpu_seconds(pids[name]) - start_cpu)
            de.append(timed_run(dk_env))
        de_median = statistics.median(de)
        print(f"docker run --rm --network none busybox true, interleaved, median of {runs}:")
        for name, _, _ in sides:
            median = statistics.median(times[name])
            print(f"  {name:10} {median * 1000:.0f} ms, time ratio to dockerd {median / de_median:.2f} "
                  f"({spread(times[name])} ms); CPU of keelbridge and its host service per run: median "
                  f"{statistics.median(cpu[name]) * 1000:.0f} ms")
        print(f"  {'dockerd':10} {de_median * 1000:.0f} ms ({spread(de)} ms)")


if __name__ == "__main__":
    main()
