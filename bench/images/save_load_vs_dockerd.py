#!/usr/bin/python3
"""`docker load` and `docker save` of a 500 MiB image (five 100 MiB layers): keelbridge on the
host-service stand-in against a private Docker Engine, side by side in one run, same archive,
same CLI. Prints the medians and the ratio dockerd / keelbridge (above 1: keelbridge is faster).
Skips when /usr/sbin/dockerd is missing.

Usage: bench/images/save_load_vs_dockerd.py BUILD_DIR [RUNS]"""

import hashlib
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("run_vs_dockerd", os.path.join(HERE, "..", "containers", "run_vs_dockerd.py"))
run_vs_dockerd = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_vs_dockerd)

DOCKER = run_vs_dockerd.DOCKER
REFERENCE = "example.com/bench/big:1"
LAYERS = 5
LAYER_BYTES = 100 << 20


def write_archive(directory):
    """A Docker save archive of one image with LAYERS layers of random bytes."""
    root = os.path.join(directory, "image")
    os.makedirs(root, exist_ok=True)
    diff_ids, layer_names = [], []
    for n in range(LAYERS):
        payload = os.path.join(directory, "payload")
        with open(payload, "wb") as f:
            for _ in range(LAYER_BYTES >> 20):
                f.write(os.urandom(1 << 20))
        layer = os.path.join(directory, "layer.tar")
        with tarfile.open(layer, "w", format=tarfile.PAX_FORMAT) as tar:
            tar.add(payload, arcname="data/file%d" % n)
        digest = hashlib.sha256()
        with open(layer, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        hexdigest = digest.hexdigest()
        os.makedirs(os.path.join(root, hexdigest), exist_ok=True)
        os.replace(layer, os.path.join(root, hexdigest, "layer.tar"))
        diff_ids.append("sha256:" + hexdigest)
        layer_names.append(hexdigest + "/layer.tar")
        os.remove(payload)
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)
    config = json.dumps({"architecture": arch, "os": "linux", "config": {"Cmd": ["/bin/true"]},
                         "rootfs": {"type": "layers", "diff_ids": diff_ids},
                         "history": [{"created_by": "layer %d" % n} for n in range(LAYERS)]}).encode()
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    with open(os.path.join(root, config_name), "wb") as f:
        f.write(config)
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump([{"Config": config_name, "RepoTags": [REFERENCE], "Layers": layer_names}], f)
    archive = os.path.join(directory, "big.tar")
    subprocess.run(["tar", "-C", root, "-cf", archive, "."], check=True)
    subprocess.run(["rm", "-rf", root], check=True)
    return archive


def timed(env, args):
    start = time.monotonic()
    result = subprocess.run([DOCKER, *args], env=env, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError(f"docker {args} failed: {result.stderr}")
    return time.monotonic() - start


def measure(env, archive, out, runs):
    loads, saves = [], []
    for _ in range(runs):
        subprocess.run([DOCKER, "rmi", "-f", REFERENCE], env=env, capture_output=True, timeout=120)
        loads.append(timed(env, ["load", "-q", "-i", archive]))
        saves.append(timed(env, ["save", "-o", out, REFERENCE]))
        os.remove(out)
    return statistics.median(loads), statistics.median(saves)


def main():
    if not os.path.exists(run_vs_dockerd.DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with run_vs_dockerd.Stacks(os.path.abspath(sys.argv[1])) as stacks:
        archive = write_archive(stacks.dk)
        kb_env = stacks.keelbridge()
        dk_env = stacks.dockerd()
        kb_load, kb_save = measure(kb_env, archive, os.path.join(stacks.home, "out.tar"), runs)
        dk_load, dk_save = measure(dk_env, archive, os.path.join(stacks.dk, "out.tar"), runs)
        size = os.path.getsize(archive) >> 20
        print(f"docker load of a {size} MiB image, median of {runs}: keelbridge {kb_load:.2f} s, "
              f"dockerd {dk_load:.2f} s, ratio {dk_load / kb_load:.2f}")
        print(f"docker save of a {size} MiB image, median of {runs}: keelbridge {kb_save:.2f} s, "
              f"dockerd {dk_save:.2f} s, ratio {dk_save / kb_save:.2f}")


if __name__ == "__main__":
    main()
