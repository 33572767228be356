#!/usr/bin/python3
"""`docker run --rm busybox true` end to end: keelbridge on the host-service stand-in against a
private Docker Engine, side by side in one run, same image, same CLI. Prints the medians and
their ratio. Skips when /usr/sbin/dockerd is missing.

Usage: bench/containers/run_vs_dockerd.py BUILD_DIR [RUNS]"""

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

DOCKER = "/usr/local/bin/docker"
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


def timed_runs(env, extra, runs):
    times = []
    for _ in range(runs + 1):
        start = time.monotonic()
        subprocess.run([DOCKER, "run", "--rm", *extra, "busybox", "true"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        times.append(time.monotonic() - start)
    return times[1:]  # the first run warms caches


def wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.05)


def main():
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    bin_dir = os.path.join(build, "bin")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    home = tempfile.mkdtemp(prefix="kbrun", dir="/tmp")
    dk = tempfile.mkdtemp(prefix="dk", dir="/tmp")
    env = dict(os.environ, HOME=home, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               DOCKER_CONFIG=os.path.join(home, ".docker"))
    server = dockerd = None
    try:
        fixtures = os.path.join(build, "fixtures")
        oci = os.path.join(fixtures, "busybox-oci.tar")
        if not os.path.exists(oci):
            subprocess.run(["/usr/bin/python3", os.path.join(source, "tests", "fixtures", "make_busybox_image.py"),
                            fixtures, "--name", "busybox-oci", "--reference", "docker.io/library/busybox:latest"],
                           check=True, capture_output=True)
        archive = os.path.join(dk, "busybox-save.tar")
        docker_save_archive(oci, archive)

        subprocess.run([os.path.join(bin_dir, "container"), "system", "start", "--enable-kernel-install"], env=env,
                       check=True, capture_output=True, timeout=120)
        subprocess.run([os.path.join(bin_dir, "container"), "image", "load", "--input", oci], env=env, check=True,
                       capture_output=True, timeout=120)
        socket_path = os.path.join(home, ".keelbridge", "container.sock")
        server = subprocess.Popen([os.path.join(bin_dir, "keelbridge")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_for(socket_path)
        time.sleep(0.5)
        kb_env = dict(env, DOCKER_HOST="unix://" + socket_path)

        dockerd_socket = os.path.join(dk, "docker.sock")
        with open(os.path.join(dk, "dockerd.log"), "wb") as log:
            dockerd = subprocess.Popen([DOCKERD, "--host", "unix://" + dockerd_socket, "--data-root",
                                        os.path.join(dk, "root"), "--exec-root", os.path.join(dk, "exec"),
                                        "--pidfile", os.path.join(dk, "dockerd.pid"), "--iptables=false",
                                        "--bridge=none"], stdout=log, stderr=log)
        wait_for(dockerd_socket)
        dk_env = dict(env, DOCKER_HOST="unix://" + dockerd_socket)
        for _ in range(100):
            if subprocess.run([DOCKER, "version"], env=dk_env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run([DOCKER, "load", "-i", archive], env=dk_env, check=True, capture_output=True, timeout=120)

        kb = timed_runs(kb_env, [], runs)
        de = timed_runs(dk_env, ["--network", "none"], runs)
        kb_median, de_median = statistics.median(kb), statistics.median(de)
        print(f"docker run --rm busybox true, median of {runs}: keelbridge {kb_median * 1000:.0f} ms, "
              f"dockerd {de_median * 1000:.0f} ms, ratio {kb_median / de_median:.2f}")
    finally:
        if server and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(30)
        subprocess.run([os.path.join(bin_dir, "container"), "system", "stop"], env=env, capture_output=True, timeout=60)
        if dockerd and dockerd.poll() is None:
            dockerd.send_signal(signal.SIGTERM)
            try:
                dockerd.wait(30)
            except subprocess.TimeoutExpired:
                dockerd.kill()
        shutil.rmtree(home, ignore_errors=True)
        subprocess.run(["umount", "-R", os.path.join(dk, "root")], capture_output=True)
        shutil.rmtree(dk, ignore_errors=True)


if __name__ == "__main__":
    main()
