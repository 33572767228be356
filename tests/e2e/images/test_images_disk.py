"""What images leave on disk: rebuilt tags, prune, load/run/remove loops, a container's image, a
builder prune and the start-up sweep, measured with du on snapshots/ and content/ of the data
directory."""

import json
import os
import subprocess
import time

from images_support import Stack, program, shared

MIB = 1 << 20
LAYER_MIB = 16
SLACK = 2 * MIB  # records (references, snapshot-info) and directory blocks


def data_directory(home):
    return os.path.join(home, "Library", "Application Support", "com.apple.container")


def data_use(home):
    """Bytes allocated below snapshots/ and content/."""
    data = data_directory(home)
    out = subprocess.run(["du", "-s", "--block-size=1", os.path.join(data, "snapshots"), os.path.join(data, "content")],
                         check=True, capture_output=True, text=True).stdout
    return sum(int(line.split()[0]) for line in out.splitlines())


# The stand-in's own images (its builder's and the init image), which image lists leave out, and
# the container its builder runs in.
SYSTEM_IMAGES = {"localhost/hostservice-builder:latest", "localhost/hostservice-init:latest"}
BUILDER_CONTAINER = "buildkit"


def allocated(paths):
    """Bytes allocated below each of `paths` that exists, added up."""
    paths = [path for path in paths if os.path.exists(path)]
    if not paths:
        return 0
    out = subprocess.run(["du", "-s", "--block-size=1", *paths], check=True, capture_output=True, text=True).stdout
    return sum(int(line.split()[0]) for line in out.splitlines())


def stored_digests(data, descriptor):
    """The digests an image's descriptor reaches in the content store: indexes, manifests,
    configurations and layers."""
    blobs = os.path.join(data, "content", "blobs", "sha256")
    reached, todo = set(), [descriptor]
    while todo:
        entry = todo.pop()
        digest = entry.get("digest", "")
        if digest in reached:
            continue
        reached.add(digest)
        path = os.path.join(blobs, digest.split(":", 1)[-1])
        media = entry.get("mediaType", "")
        if not os.path.exists(path) or not ("manifest" in media or "index" in media):
            continue
        with open(path) as f:
            document = json.load(f)
        todo.extend(document.get("manifests", []))
        todo.extend([document["config"]] if "config" in document else [])
        todo.extend(document.get("layers", []))
    return reached


def references(home):
    with open(os.path.join(data_directory(home), "content", "references.json")) as f:
        return json.load(f)


def system_image_use(home):
    """Bytes below snapshots/ and content/ that only the stand-in's own images use: what system
    df leaves out of its total."""
    data = data_directory(home)
    hidden, shown = set(), set()
    for reference, descriptor in references(home).items():
        (hidden if reference in SYSTEM_IMAGES else shown).update(stored_digests(data, descriptor))
    own = {digest.split(":", 1)[-1] for digest in hidden - shown}
    return allocated([os.path.join(data, "content", "blobs", "sha256", hex) for hex in own] +
                     [os.path.join(data, "snapshots", hex) for hex in own])


def df_rows(stack):
    out = stack.docker_ok("system", "df", "--format", "{{json .}}")
    return {row["Type"]: row for row in map(json.loads, out.splitlines())}


def images(stack):
    out = stack.docker_ok("images", "-a", "--format", "{{.Repository}}:{{.Tag}}")
    return sorted(out.split())


def build(stack, tag, run):
    context = os.path.join(stack.home, "ctx-" + tag.replace(":", "-"))
    os.makedirs(context, exist_ok=True)
    with open(os.path.join(context, "Dockerfile"), "w") as f:
        f.write(f"FROM busybox\nRUN {run}\n")
    env = dict(stack.env, DOCKER_BUILDKIT="0")
    result = subprocess.run(["docker", "build", "--no-cache", "-t", tag, context], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def build_big(stack):
    build(stack, "big:1", f"dd if=/dev/urandom of=/big bs=1M count={LAYER_MIB}")


def assert_near(home, expected, what):
    """Within SLACK of `expected`, at once or soon: a `run --rm` answers once its container is
    gone from the list, a moment before its files and what they held of its image are."""
    used = data_use(home)
    deadline = time.monotonic() + 10
    while abs(used - expected) > SLACK and time.monotonic() < deadline:
        time.sleep(0.2)
        used = data_use(home)
    assert abs(used - expected) <= SLACK, f"{what}: {used / MIB:.1f} MiB, expected {expected / MIB:.1f} MiB"


def test_images_leave_nothing_behind():
    with shared.busybox_stack() as (home, host, server):
        stack = Stack(home, host, server)
        try:
            # The first build and the first run unpack the builder's and the init image, which stay.
            build(stack, "warm:1", "true")
            stack.docker_ok("rmi", "warm:1")
            stack.docker_ok("run", "--rm", "busybox", "true")
            base_images = images(stack)
            base = data_use(home)

            # Rebuilt tags: the older builds stay as dangling images, with their disk.
            growth = []
            for i in range(1, 4):
                build_big(stack)
                growth.append(data_use(home) - base)
                listed = images(stack)
                assert listed.count("<none>:<none>") == i - 1, listed
                assert "big:1" in listed, listed
                assert growth[-1] >= i * LAYER_MIB * MIB, growth
            one = growth[0]
            df = stack.sdk().df()
            shown = base - system_image_use(home) + growth[-1]
            assert abs(df["LayersSize"] - shown) <= 4 * SLACK, (df["LayersSize"], shown)

            pruned = stack.docker_ok("image", "prune", "-f")
            assert "Deleted Images:" in pruned and pruned.count("deleted: sha256:") == 2, pruned
            assert "Total reclaimed space:" in pruned, pruned
            assert images(stack) == sorted(base_images + ["big:1"])
            assert_near(home, base + one, "after image prune")

            archive = os.path.join(home, "big.tar")
            stack.docker_ok("save", "-o", archive, "big:1")
            stack.docker_ok("rmi", "big:1")
            assert images(stack) == base_images
            assert_near(home, base, "after rmi")

            # Load, run, remove: each round gives back what it took.
            for _ in range(3):
                stack.docker_ok("load", "-i", archive)
                stack.docker_ok("run", "--rm", "big:1", "true")
                assert data_use(home) >= base + LAYER_MIB * MIB
                stack.docker_ok("rmi", "big:1")
                assert_near(home, base, "after load, run and rmi")

            # An image a container was made from: its snapshot and content stay until the
            # container goes (as with Docker Engine's rmi -f).
            stack.docker_ok("load", "-i", archive)
            stack.docker_ok("create", "--name", "user", "big:1", "true")
            kept = data_use(home)
            removed = stack.docker_ok("rmi", "big:1")
            assert "Untagged: docker.io/library/big:1" in removed and "Deleted: sha256:" in removed, removed
            assert images(stack) == base_images
            assert_near(home, kept, "after rmi of an image a container uses")
            assert stack.docker("start", "-a", "user").returncode == 0
            stack.docker_ok("rm", "user")
            assert_near(home, base, "after the container went")

            # A dangling image a container uses is not pruned.
            stack.docker_ok("load", "-i", archive)
            stack.docker_ok("create", "--name", "user", "big:1", "true")
            build_big(stack)
            assert images(stack).count("<none>:<none>") == 1
            assert "Total reclaimed space: 0B" in stack.docker_ok("image", "prune", "-f")
            stack.docker_ok("rm", "user")
            assert "deleted: sha256:" in stack.docker_ok("image", "prune", "-f")
            stack.docker_ok("rmi", "big:1")
            assert images(stack) == base_images
            assert_near(home, base, "after the dangling image went")

            # A builder prune takes no image's content, and leaves none of its own here.
            stack.docker_ok("builder", "prune", "-af")
            pruned_builder = data_use(home)
            assert pruned_builder <= base + SLACK, (pruned_builder, base)

            # What an earlier run left (a snapshot and a blob of no image) goes at the next start.
            data = data_directory(home)
            leftover = os.path.join(data, "snapshots", "b" * 64)
            os.makedirs(leftover)
            with open(os.path.join(leftover, "snapshot"), "wb") as f:
                f.write(os.urandom(4 * MIB))
            with open(os.path.join(data, "content", "blobs", "sha256", "c" * 64), "wb") as f:
                f.write(os.urandom(MIB))
            server.stop()
            server = None
            host.stop()
            host.start()
            server = shared.Server(home, shared.server_args(host))
            stack = Stack(home, host, server)
            assert not os.path.exists(leftover)
            assert not os.path.exists(os.path.join(data, "content", "blobs", "sha256", "c" * 64))
            assert images(stack) == base_images
            assert_near(home, pruned_builder, "after a restart")
        finally:
            if server:
                server.stop()


def test_everything_removed_and_pruned_leaves_the_service_images_alone():
    """system df counts what `docker images -a` lists; once every container and image is removed
    and everything pruned, the stand-in's own images stay, with the container its builder runs in
    and the templates new root and volume images are copied from, and nothing else."""
    with shared.busybox_stack() as (home, host, server):
        stack = Stack(home, host, server)
        try:
            build(stack, "app:1", f"dd if=/dev/urandom of=/big bs=1M count={LAYER_MIB}")
            stack.docker_ok("tag", "app:1", "app:2")
            stack.docker_ok("run", "--rm", "app:1", "true")
            stack.docker_ok("run", "-d", "--name", "sleeper", "busybox", "sleep", "600")
            stack.docker_ok("volume", "create", "named")
            stack.docker_ok("run", "--name", "writer", "-v", "named:/data", "-v", "/anon", "busybox", "sh", "-c",
                            "echo x > /data/x")
            exported = os.path.join(home, "writer.tar")
            stack.docker_ok("export", "-o", exported, "writer")
            stack.docker_ok("import", exported, "imported:1")

            listed = stack.docker_ok("images", "-aq").split()
            df = stack.sdk().df()
            assert len(listed) == 4 and len(df["Images"]) == len(listed), (listed, df["Images"])
            assert int(df_rows(stack)["Images"]["TotalCount"]) == len(listed)
            shown = data_use(home) - system_image_use(home)
            assert abs(df["LayersSize"] - shown) <= 4 * SLACK, (df["LayersSize"], shown)

            stack.docker_ok("rm", "-f", *stack.docker_ok("ps", "-aq").split())
            stack.docker_ok("rmi", "-f", *listed)
            for prune in (("image", "prune", "-af"), ("builder", "prune", "-af"), ("volume", "prune", "-af")):
                stack.docker_ok(*prune, timeout=120)

            assert stack.docker_ok("images", "-aq").split() == []
            images_row = df_rows(stack)["Images"]
            assert (images_row["TotalCount"], images_row["Size"]) == ("0", "0B"), images_row
            df = stack.sdk().df()
            assert (df["Images"], df["LayersSize"], df["Containers"], df["Volumes"]) == ([], 0, [], []), df

            data = data_directory(home)
            kept = references(home)
            # A whole build-cache prune takes the builder's image too; the init image stays.
            assert set(kept) == {"localhost/hostservice-init:latest"}, kept
            own = set()
            for descriptor in kept.values():
                own |= {digest.split(":", 1)[-1] for digest in stored_digests(data, descriptor)}
            stored = set(os.listdir(os.path.join(data, "content", "blobs", "sha256")))
            assert stored <= own, stored - own
            snapshots = set(os.listdir(os.path.join(data, "snapshots")))
            assert snapshots <= own, snapshots - own
            assert set(os.listdir(os.path.join(data, "containers"))) <= {BUILDER_CONTAINER, ".templates"}
            assert [name for name in os.listdir(os.path.join(data, "volumes")) if not name.startswith(".")] == []

            # Beyond those, records alone.
            accounted = [os.path.join(data, "content"), os.path.join(data, "snapshots"),
                         os.path.join(data, "containers", BUILDER_CONTAINER),
                         os.path.join(data, "containers", ".templates"), os.path.join(data, "volumes", ".templates")]
            rest = lambda: allocated([data]) - allocated(accounted)
            shared.wait_until(lambda: rest() <= SLACK)
            assert rest() <= SLACK, rest()
        finally:
            if server:
                server.stop()


# An imported Debian root as the users have it (tests/fixtures/make_debian_root.py), else
# a root exported from busybox.
DEBIAN_ROOT = os.environ.get("KB_JDK_ROOTFS", "/var/cache/keelbridge/debian-jdk-pg.tar")
APP_IMAGES_ADD = 64 * MIB  # Docker Engine's app images add kilobytes


def test_app_images_over_an_imported_root_share_its_snapshot():
    """Three small app images FROM an imported root hold what their own layers add on the host,
    not a copy of the root each; the root's snapshot stays while they stand on it, even once its
    image is gone, and goes with the last of them."""
    with shared.busybox_stack() as (home, host, server):
        stack = Stack(home, host, server)
        try:
            debian = os.path.exists(DEBIAN_ROOT)
            root = DEBIAN_ROOT
            if not debian:
                stack.docker_ok("run", "--name", "exported", "busybox", "true")
                root = os.path.join(home, "root.tar")
                stack.docker_ok("export", "-o", root, "exported")
                stack.docker_ok("rm", "exported")
            # The first build and the first run unpack the builder's and the init image.
            build(stack, "warm:1", "true")
            stack.docker_ok("rmi", "warm:1")
            stack.docker_ok("run", "--rm", "busybox", "true")
            snapshots = os.path.join(data_directory(home), "snapshots")
            earlier = set(os.listdir(snapshots))
            stack.docker_ok("import", root, "approot:1", timeout=300)
            stack.docker_ok("run", "--rm", "approot:1", "true", timeout=300)
            roots = set(os.listdir(snapshots)) - earlier
            assert len(roots) == 1, roots
            data = data_directory(home)
            before = allocated([data])

            env = dict(stack.env, DOCKER_BUILDKIT="0")
            for i in range(1, 4):
                context = os.path.join(home, f"app{i}")
                os.makedirs(context)
                with open(os.path.join(context, "note"), "w") as f:
                    f.write(f"app {i}\n")
                # useradd, or what it writes where the root has none
                add_user = (f"useradd -m app{i}" if debian else
                            f"echo app{i}:x:100{i}:100{i}::/home/app{i}:/bin/sh >> /etc/passwd && mkdir -p /home/app{i}")
                with open(os.path.join(context, "Dockerfile"), "w") as f:
                    f.write(f"FROM approot:1\nRUN {add_user}\nCOPY note /home/app{i}/note\n")
                result = subprocess.run(["docker", "build", "--no-cache", "-t", f"app{i}:1", context],
                                        env=env, capture_output=True, text=True, timeout=300)
                assert result.returncode == 0, result.stdout + result.stderr
                out = stack.docker_ok("run", "--rm", f"app{i}:1", "sh", "-c", f"id -u app{i} && cat /home/app{i}/note")
                assert out.split()[-2:] == ["app", str(i)], out
            # The builder's own cache holds what its steps ran on (the root among them) until a prune.
            stack.docker_ok("builder", "prune", "-af", timeout=120)
            added = allocated([data]) - before
            assert added <= APP_IMAGES_ADD, f"three app images added {added / MIB:.1f} MiB"

            # The root's image goes; its snapshot stays under the app images, and goes with them.
            stack.docker_ok("rmi", "approot:1")
            assert roots <= set(os.listdir(snapshots))
            assert stack.docker_ok("run", "--rm", "app2:1", "cat", "/home/app2/note").strip() == "app 2"
            stack.docker_ok("rmi", "app1:1", "app2:1", "app3:1")
            stack.docker_ok("image", "prune", "-af")
            assert not roots & set(os.listdir(snapshots))
        finally:
            server.stop()
