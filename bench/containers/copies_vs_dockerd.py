#!/usr/bin/python3
"""`docker cp` of a 500 MiB file into and out of a running busybox container and out of a stopped
one, `docker cp` out of a tree of 10,000 small files (100 directories of 100 files of 1-4 KiB) in a
running container, `docker import`
of a Debian root, and `docker import` of the whole Debian root followed by the first `docker run
--rm` of it, keelbridge against a private Docker Engine, timed interleaved (one keelbridge run,
one Docker Engine run, and so on; the first run of each is left out). Prints each side's median
and the ratio Docker Engine's time / keelbridge's (below 1 is slower). With BEFORE_BUILD_DIR an
earlier build takes its turn in the same rotation. Run as root; skips when /usr/sbin/dockerd is
missing.

The import root is KB_IMPORT_ROOT, else a ~410 MB tar made once beside the build's fixtures from
the Debian root (debian-jdk-pg.tar) without its Java runtime, PostgreSQL binaries and locales.
Import and first run take the whole Debian root (704 MB).

Usage: bench/containers/copies_vs_dockerd.py BUILD_DIR [RUNS] [BEFORE_BUILD_DIR]
  KB_COPY_CASES=cp,stopped,tree,import,import-run picks the cases."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exec_create_scaling import docker  # noqa: E402
from run_vs_dockerd import DOCKER, DOCKERD, Stacks, print_interleaved, timed  # noqa: E402

CP_MIB = 500
TREE_DIRECTORIES, TREE_FILES = 100, 100
FULL_ROOT = next((path for path in ("/var/cache/keelbridge/debian-jdk-pg.tar", "/work/fixtures/debian-jdk-pg.tar")
                  if os.path.exists(path)), "/var/cache/keelbridge/debian-jdk-pg.tar")
LEFT_OUT = ["./usr/lib/jvm*", "./usr/lib/postgresql*", "./usr/share/locale/*"]


def import_root(build):
    given = os.environ.get("KB_IMPORT_ROOT")
    if given:
        return given
    made = os.path.join(build, "fixtures", "debian-import-root.tar")
    if not os.path.exists(made) and os.path.exists(FULL_ROOT):
        os.makedirs(os.path.dirname(made), exist_ok=True)
        partial = made + ".part"
        shutil.copyfile(FULL_ROOT, partial)
        subprocess.run(["tar", "--delete", "-f", partial, "--wildcards", *LEFT_OUT], check=True)
        os.rename(partial, made)
    return made if os.path.exists(made) else None


class Side:
    def __init__(self, name, env):
        self.name, self.env, self.serial = name, env, 0

    def setup(self, extra, cases, source, tree):
        docker(self.env, "run", "-d", "--name", "copier", *extra, "busybox", "sleep", "3600")
        if "stopped" in cases:
            docker(self.env, "create", "--name", "stopped-copier", *extra, "busybox", "sleep", "3600")
            docker(self.env, "start", "stopped-copier")
            docker(self.env, "cp", source, "stopped-copier:/big")
            docker(self.env, "stop", "-t", "0", "stopped-copier")
        if "tree" in cases:
            docker(self.env, "cp", tree, "copier:/")

    def copied_out(self, what, directory):
        """Seconds `docker cp` of `what` into `directory` takes; the copy is removed after."""
        target = os.path.join(directory, f"out-{self.name}")
        try:
            return timed(self.env, "cp", what, target)
        finally:
            shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)

    def cp_out_stopped(self, _, directory):
        return self.copied_out("stopped-copier:/big", directory)

    def cp_tree_out(self, _, directory):
        return self.copied_out("copier:/tree", directory)

    def cp_in(self, source, _):
        docker(self.env, "exec", "copier", "rm", "-f", "/big")
        return timed(self.env, "cp", source, "copier:/big")

    def cp_out(self, _, directory):
        return self.copied_out("copier:/big", directory)

    def import_root(self, root, _):
        self.serial += 1
        seconds = timed(self.env, "import", root, f"imported:{self.serial}")
        docker(self.env, "rmi", f"imported:{self.serial}")
        return seconds

    def import_and_run(self, root, _):
        """`docker import` and the first run of the image, one after the other."""
        self.serial += 1
        name = f"imported-run:{self.serial}"
        seconds = timed(self.env, "import", root, name)
        seconds += timed(self.env, "run", "--rm", "--network", "none", name, "true")
        docker(self.env, "rmi", name)
        return seconds

    def teardown(self):
        subprocess.run([DOCKER, "rm", "-f", "copier", "stopped-copier"], env=self.env, capture_output=True)


def make_tree(work):
    """A directory of TREE_DIRECTORIES x TREE_FILES small files, as a directory to copy in."""
    root = os.path.join(work, "tree")
    for d in range(TREE_DIRECTORIES):
        os.makedirs(os.path.join(root, f"d{d:03}"))
        for f in range(TREE_FILES):
            with open(os.path.join(root, f"d{d:03}", f"f{f:03}"), "wb") as out:
                out.write(os.urandom(1024 + (d * TREE_FILES + f) % 3072))
    return root


def main():
    if not os.path.exists(DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = os.environ.get("KB_COPY_CASES", "cp,stopped,tree,import,import-run").split(",")
    with contextlib.ExitStack() as stack:
        stacks = stack.enter_context(Stacks(build))
        sides = [(Side("keelbridge", stacks.keelbridge()), [])]
        if len(sys.argv) > 3:
            before = stack.enter_context(Stacks(os.path.abspath(sys.argv[3])))
            sides.insert(0, (Side("before", before.keelbridge()), []))
        sides.append((Side("dockerd", stacks.dockerd()), ["--network", "none"]))
        work = stack.enter_context(tempfile.TemporaryDirectory(prefix="kbcopy", dir="/tmp"))
        source = os.path.join(work, "big")
        with open(source, "wb") as f:
            for _ in range(CP_MIB):
                f.write(os.urandom(1 << 20))
        tree = make_tree(work) if "tree" in cases else None
        for side, extra in sides:
            stack.callback(side.teardown)
            side.setup(extra, cases, source, tree)
        measures = []
        if "cp" in cases:
            measures += [(f"docker cp {CP_MIB} MiB in", Side.cp_in, source),
                         (f"docker cp {CP_MIB} MiB out", Side.cp_out, source)]
        if "stopped" in cases:
            measures.append((f"docker cp {CP_MIB} MiB out of a stopped container", Side.cp_out_stopped, source))
        if "tree" in cases:
            measures.append((f"docker cp of {TREE_DIRECTORIES * TREE_FILES} small files out", Side.cp_tree_out, source))
        root = import_root(build) if "import" in cases else None
        if root:
            measures.append((f"docker import of a {os.path.getsize(root) // 1000000} MB root", Side.import_root, root))
        elif "import" in cases:
            print(f"import: skipped, no root ({FULL_ROOT} is missing)")
        if "import-run" in cases and os.path.exists(FULL_ROOT):
            measures.append((f"docker import of the {os.path.getsize(FULL_ROOT) // 1000000} MB root, then its first "
                             "docker run --rm", Side.import_and_run, FULL_ROOT))
        elif "import-run" in cases:
            print(f"import and first run: skipped, no root ({FULL_ROOT} is missing)")
        for title, measure, argument in measures:
            print_interleaved(title, [side for side, _ in sides], runs,
                              lambda side: measure(side, argument, work))

if __name__ == "__main__":
    main()
