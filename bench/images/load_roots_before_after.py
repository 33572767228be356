#!/usr/bin/python3
"""`docker load` of two images, an earlier build's stack against this one's, in turns: the Debian
root with a JDK and PostgreSQL (tests/fixtures/make_debian_root.py's debian-jdk-pg.tar, one
uncompressed layer) and 200,000 small files in a layer over the busybox fixture's (which the store
holds already: the snapshot stands on busybox's). Each load is timed to its answer (the snapshot
made) and its image removed before the next. Prints the medians of each side.

Usage: bench/images/load_roots_before_after.py BUILD_DIR BEFORE_BUILD_DIR [RUNS]"""

import contextlib
import gzip
import hashlib
import importlib.util
import io
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("run_vs_dockerd", os.path.join(HERE, "..", "containers", "run_vs_dockerd.py"))
run_vs_dockerd = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_vs_dockerd)

DOCKER = run_vs_dockerd.DOCKER
ROOT = next((path for path in ("/var/cache/keelbridge/debian-jdk-pg.tar", "/work/fixtures/debian-jdk-pg.tar")
             if os.path.exists(path)), "/var/cache/keelbridge/debian-jdk-pg.tar")
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)


def add_bytes(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def save_archive(path, tag, layers):
    """A `docker save` archive of one image: `layers` as (blob file, diff ID)."""
    config = json.dumps({"architecture": ARCH, "os": "linux", "config": {"Cmd": ["/bin/true"]},
                         "rootfs": {"type": "layers", "diff_ids": [diff for _, diff in layers]}}).encode()
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    names = []
    for blob, _ in layers:
        digest = hashlib.sha256()
        with open(blob, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        names.append(digest.hexdigest() + "/layer.tar")
    with tarfile.open(path, "w") as tar:
        add_bytes(tar, config_name, config)
        add_bytes(tar, "manifest.json", json.dumps([{"Config": config_name, "RepoTags": [tag], "Layers": names}]).encode())
        for (blob, _), name in zip(layers, names):
            tar.add(blob, arcname=name)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return "sha256:" + digest.hexdigest()


def archives(directory, oci):
    """The JDK root's archive and the small files' one."""
    jdk = os.path.join(directory, "jdk.tar")
    save_archive(jdk, "bench/jdk:1", [(ROOT, file_digest(ROOT))])
    with tarfile.open(oci) as src:
        index = json.load(src.extractfile("index.json"))
        manifest = json.load(src.extractfile("blobs/sha256/" + index["manifests"][0]["digest"].split(":")[1]))
        base = src.extractfile("blobs/sha256/" + manifest["layers"][0]["digest"].split(":")[1]).read()
    base_blob = os.path.join(directory, "base.tar.gz")
    with open(base_blob, "wb") as f:
        f.write(base)
    small = os.path.join(directory, "small.tar")
    with tarfile.open(small, "w") as tar:
        for d in range(200):
            info = tarfile.TarInfo("files/%d" % d)
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
            for n in range(1000):
                add_bytes(tar, "files/%d/%d" % (d, n), b"file %d %d\n" % (d, n))
    files = os.path.join(directory, "files.tar")
    save_archive(files, "bench/files:1", [(base_blob, "sha256:" + hashlib.sha256(gzip.decompress(base)).hexdigest()),
                                           (small, file_digest(small))])
    return {"jdk": (jdk, "bench/jdk:1"), "files": (files, "bench/files:1")}


def main():
    build, before = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with contextlib.ExitStack() as stack:
        sides = [("before", stack.enter_context(run_vs_dockerd.Stacks(os.path.abspath(before)))),
                 ("after", stack.enter_context(run_vs_dockerd.Stacks(os.path.abspath(build))))]
        envs = {name: stacks.keelbridge() for name, stacks in sides}
        directory = stack.enter_context(tempfile.TemporaryDirectory(prefix="kbloads", dir=os.environ.get("KB_BENCH_DIR", "/tmp")))
        made = archives(directory, sides[1][1].oci_archive())
        times = {(kind, name): [] for kind in made for name, _ in sides}
        for round_ in range(runs + 1):  # the first warms the caches
            for kind, (archive, tag) in made.items():
                for name, _ in sides:
                    env = envs[name]
                    took = run_vs_dockerd.timed(env, "load", "-i", archive, timeout=900)
                    subprocess.run([DOCKER, "rmi", tag], env=env, check=True, capture_output=True, timeout=300)
                    if round_ > 0:
                        times[(kind, name)].append(took)
        for kind in made:
            print(f"docker load {kind}, interleaved, median of {runs}:")
            for name, _ in sides:
                each = times[(kind, name)]
                print(f"  {name:7} {statistics.median(each):.2f} s ({', '.join(f'{t:.2f}' for t in each)})", flush=True)


if __name__ == "__main__":
    main()
