#!/usr/bin/python3
"""`DOCKER_BUILDKIT=0 docker build`, with and without the cache, keelbridge over the stand-in's
builder against a private Docker Engine's legacy builder: a busybox Dockerfile of five `RUN dd`
steps, and an 8-line Dockerfile on a large Debian root (imported from DEBIAN_TAR with `docker
import` on both sides), each built without the cache, with it, and with every step cached but a
file of the context that no step reads changed before each build. The builds alternate between the two engines, so that a change of load
on the machine falls on both. Prints each case's medians and their ratio (Docker Engine's time
over ours: below 1 is slower). With the Debian root, the first build after a new base too: each
round imports the root with one more file (a new layer) on both sides, untimed, and times the
first cached build FROM it. Skips when /usr/sbin/dockerd is missing; the Debian cases are left
out when the tar is missing.

Usage: bench/build/build_cache_vs_dockerd.py BUILD_DIR [RUNS] [DEBIAN_TAR]"""

import importlib.util
import io
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

_spec = importlib.util.spec_from_file_location(
    "run_vs_dockerd", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers",
                                   "run_vs_dockerd.py"))
_run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_run)

BUSYBOX = "FROM busybox\n" + "".join(f"RUN dd if=/dev/urandom of=/f{i} bs=1M count=10\n" for i in range(5))

DEBIAN = """\
FROM debbase:1
RUN useradd -m app
COPY app.txt /home/app/app.txt
ENV APP_HOME=/home/app
WORKDIR /home/app
USER app
RUN cat app.txt > copy.txt
CMD ["cat", "copy.txt"]
"""


def context_of(root, name, dockerfile):
    directory = os.path.join(root, name)
    os.makedirs(directory)
    with open(os.path.join(directory, "Dockerfile"), "w") as f:
        f.write(dockerfile)
    with open(os.path.join(directory, "app.txt"), "w") as f:
        f.write("from the context\n")
    return directory


def timed_build(env, context, tag, no_cache):
    args = [_run.DOCKER, "build", "--network", "none", "-q", "-t", tag] + (["--no-cache"] if no_cache else [])
    start = time.monotonic()
    result = subprocess.run(args + [context], env=dict(env, DOCKER_BUILDKIT="0"), capture_output=True, text=True,
                            timeout=900)
    if result.returncode != 0:
        raise RuntimeError(f"docker build failed ({result.returncode}): {result.stdout} {result.stderr}")
    return time.monotonic() - start


def import_debian(env, tar):
    subprocess.run([_run.DOCKER, "import", tar, "debbase:1"], env=env, check=True, capture_output=True, timeout=900)


def new_base(debian, directory, round_number):
    """The Debian root with one file of its own: a layer no store holds yet."""
    path = os.path.join(directory, "new-base.tar")
    shutil.copyfile(debian, path)
    with tarfile.open(path, "a") as tar:
        data = f"base {round_number} {time.time()}\n".encode()
        info = tarfile.TarInfo("etc/bench-base")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return path


def first_builds(sides, debian, root, runs):
    times = {name: [] for name, _ in sides}
    for i in range(runs):
        tar = new_base(debian, root, i)
        context = context_of(root, f"new-base-{i}", DEBIAN.replace("FROM debbase:1", f"FROM newbase:{i}"))
        for name, env in sides:
            subprocess.run([_run.DOCKER, "import", tar, f"newbase:{i}"], env=env, check=True, capture_output=True,
                           timeout=900)
            times[name].append(timed_build(env, context, f"bench:new{i}", no_cache=False))
            # What the round left: its base and result, and the builder's copy of the base.
            for args in (["rmi", f"bench:new{i}", f"newbase:{i}"], ["builder", "prune", "-af"]):
                subprocess.run([_run.DOCKER, *args], env=env, capture_output=True, timeout=300)
        os.remove(tar)
    kb, de = statistics.median(times["keelbridge"]), statistics.median(times["dockerd"])
    print(f"Debian, first build after a new base, interleaved, median of {runs}: keelbridge {kb * 1000:.0f} ms "
          f"({_run.spread(times['keelbridge'])}), dockerd {de * 1000:.0f} ms ({_run.spread(times['dockerd'])}), "
          f"speed ratio {de / kb:.2f}", flush=True)


def main():
    if not os.path.exists(_run.DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    debian = sys.argv[3] if len(sys.argv) > 3 else "/work/fixtures/debian-base.tar"
    with _run.Stacks(os.path.abspath(sys.argv[1])) as stacks, tempfile.TemporaryDirectory() as root:
        sides = [("keelbridge", stacks.keelbridge()), ("dockerd", stacks.dockerd())]
        cases = [("busybox, 5 RUN dd", context_of(root, "busybox", BUSYBOX))]
        if os.path.exists(debian) and os.path.getsize(debian) > 0:
            for _, env in sides:
                import_debian(env, debian)
            cases.append(("Debian, 8 lines", context_of(root, "debian", DEBIAN)))
        else:
            print(f"Debian case left out: {debian} is missing")
        for label, context in cases:
            # The last: every step cached, with a file of the context that no step reads changed
            # before each build.
            for no_cache, touched in ((True, False), (False, False), (False, True)):
                times = {name: [] for name, _ in sides}
                for _, env in sides:  # the first build of each starts the builder and fills the cache
                    timed_build(env, context, "bench:warm", no_cache=False)
                for i in range(runs):
                    for name, env in sides:
                        if touched:
                            with open(os.path.join(context, "notes.txt"), "w") as f:
                                f.write(f"{name} {i} {time.time()}\n")
                        times[name].append(timed_build(env, context, f"bench:{i % 2}", no_cache))
                kb, de = statistics.median(times["keelbridge"]), statistics.median(times["dockerd"])
                kind = "--no-cache" if no_cache else "every step cached, an unread file changed" if touched else "cached"
                print(f"{label}, {kind}, interleaved, median of {runs}: keelbridge {kb * 1000:.0f} ms "
                      f"({_run.spread(times['keelbridge'])}), dockerd {de * 1000:.0f} ms "
                      f"({_run.spread(times['dockerd'])}), speed ratio {de / kb:.2f}", flush=True)
        if len(cases) > 1:
            first_builds(sides, debian, root, max(3, min(runs, 5)))


if __name__ == "__main__":
    main()
