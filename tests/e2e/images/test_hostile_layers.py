"""A hand-written `docker save` archive whose first layer makes `x` a symlink to a host folder
and whose next entries reach through it: `docker load` and `docker create` leave the host folder
as it was, whether the image is unpacked from all its layers or over the snapshot of an image of
its first layer; a file through the link, which leads nowhere inside the root, fails the load."""

import gzip
import hashlib
import io
import json
import os
import tarfile

import pytest

from images_support import ARCH, Stack, shared


def layer(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, kind, value in entries:
            info = tarfile.TarInfo(name)
            if kind == "l":
                info.type, info.linkname = tarfile.SYMTYPE, value
                tar.addfile(info)
            else:
                info.size = len(value)
                tar.addfile(info, io.BytesIO(value))
    return buf.getvalue()


def save_archive(path, tag, layers, more_tags=(), cmd=("true",), stored=None, diff_ids=None):
    """A `docker save` archive of one image made of `layers` (bytes of tars), each stored as
    `stored` gives it (a compressed form, say); with `diff_ids`, `layers` are stored as they are
    and those are their tars' digests."""
    digests = diff_ids or ["sha256:" + hashlib.sha256(data).hexdigest() for data in layers]
    blobs = [stored(data) if stored else data for data in layers]
    config = json.dumps({"architecture": ARCH, "os": "linux", "config": {"Cmd": list(cmd)},
                         "rootfs": {"type": "layers", "diff_ids": digests}}).encode()
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    names = [hashlib.sha256(blob).hexdigest() + "/layer.tar" for blob in blobs]
    manifest = json.dumps([{"Config": config_name, "RepoTags": [tag, *more_tags], "Layers": names}]).encode()
    with tarfile.open(path, "w") as tar:
        for name, data in [(config_name, config), ("manifest.json", manifest), *zip(names, blobs)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def snapshot(folder):
    """Names, modes and contents below `folder`."""
    out = {}
    for directory, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            content = open(path, "rb").read() if os.path.isfile(path) and not os.path.islink(path) else b""
            out[os.path.relpath(path, folder)] = (st.st_mode, st.st_nlink, content)
    return out


CASES = {
    "whiteout": [[("x", "l", "{data}")], [("x/.wh.secret", "f", b"")]],
    "opaque": [[("x", "l", "{data}")], [("x/.wh..wh..opq", "f", b"")]],
    "opaque-one-layer": [[("x", "l", "{data}"), ("x/.wh..wh..opq", "f", b"")]],
    "file": [[("x", "l", "{data}")], [("x/secret", "f", b"written by the image")]],
}
# What a case fails the load with, where it does.
FAILS = {"file": "x/secret: resolve: Not a directory"}


@pytest.mark.parametrize("over_base", [False, True], ids=["all-layers", "over-base"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_layer_reaching_through_a_symlink_leaves_the_host_alone(stack, tmp_path, case, over_base):
    if over_base and len(CASES[case]) < 2:
        pytest.skip("one layer: no base image")
    data = tmp_path / "data"
    (data / "sub").mkdir(parents=True)
    (data / "secret").write_bytes(b"secret")
    (data / "keep").write_bytes(b"keep")
    (data / "sub" / "deep").write_bytes(b"deep")
    before = snapshot(data)
    layers = [layer([(n, k, v.format(data=data) if isinstance(v, str) else v) for n, k, v in entries])
              for entries in CASES[case]]
    tag = "hostile-%s:%s" % (case, "derived" if over_base else "1")
    images, containers = [tag], []
    try:
        if over_base:  # the base unpacked first: the image is its snapshot plus the next layer
            save_archive(tmp_path / "base.tar", tag + "-base", layers[:1])
            stack.docker_ok("load", "-i", str(tmp_path / "base.tar"), timeout=120)
            images.append(tag + "-base")
            containers.append(stack.docker_ok("create", tag + "-base", timeout=120).strip())
        save_archive(tmp_path / "hostile.tar", tag, layers)
        if case in FAILS:
            result = stack.docker("load", "-i", str(tmp_path / "hostile.tar"), timeout=120)
            assert result.returncode != 0 and FAILS[case] in result.stdout + result.stderr, result.stdout + result.stderr
        else:
            assert "Loaded image: " in stack.docker_ok("load", "-i", str(tmp_path / "hostile.tar"), timeout=120)
            containers.append(stack.docker_ok("create", tag, timeout=120).strip())
        assert snapshot(data) == before
    finally:
        for container in containers:
            stack.docker("rm", "-f", container)
        for image in images:
            stack.docker("rmi", "-f", image)


def heavy_layers(case):
    """Layers of entries the kernel refuses: a file with 65,536 more hard links, then a layer
    whiteouting it and adding `g`; or one file 20,000 directories deep."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        if case == "links":
            info = tarfile.TarInfo("f")
            info.size = 1
            tar.addfile(info, io.BytesIO(b"f"))
            for i in range(65536):
                link = tarfile.TarInfo("l%d" % i)
                link.type, link.linkname = tarfile.LNKTYPE, "f"
                tar.addfile(link)
        else:
            info = tarfile.TarInfo("a/" * 20000 + "f")
            info.size = 4
            tar.addfile(info, io.BytesIO(b"deep"))
    layers = [buf.getvalue()]
    if case == "links":
        layers.append(layer([(".wh.f", "f", b""), ("g", "f", b"g")]))
    return layers


def broken_layers(case):
    """A layer cut in the middle of a file's data, or one whose last member claims more bytes
    than follow before the end of the archive."""
    whole = layer([("a", "f", b"a"), ("cut", "f", b"c" * 20000)])
    data_at = 3 * 512  # of `cut`: after a's header and data block, and its own header
    if case == "cut":
        return [whole[:data_at + 10000]]
    return [whole[:data_at + 512] + b"\0" * 1024]


REFUSED = [("links", "l64999: too many links"), ("deep", "file name too long"),
           ("cut", "Truncated tar archive"), ("claims-more", "Truncated tar archive")]


@pytest.mark.parametrize("case,reason", REFUSED)
def test_a_layer_the_kernel_would_refuse_fails_the_load(stack, tmp_path, case, reason):
    """The load fails at once and leaves no image or tag it made; a tag the user had before
    stays where it was."""
    tag, added = "refused-%s:1" % case, "refused-%s:added" % case
    save_archive(tmp_path / "before.tar", tag, [layer([("kept", "f", b"kept")])])
    try:
        stack.docker_ok("load", "-i", str(tmp_path / "before.tar"), timeout=120)
        had = stack.docker_ok("images", "-q", "--no-trunc", tag).strip()
        listed = set(stack.docker_ok("images", "-a", "-q", "--no-trunc").split())
        assert had
        layers = broken_layers(case) if case in ("cut", "claims-more") else heavy_layers(case)
        save_archive(tmp_path / "refused.tar", tag, layers, [added])
        result = stack.docker("load", "-i", str(tmp_path / "refused.tar"), timeout=120)
        assert result.returncode != 0, result.stdout
        assert reason in result.stdout + result.stderr
        assert stack.docker_ok("images", "-q", "--no-trunc", tag).strip() == had
        assert stack.docker_ok("images", "-q", added).strip() == ""
        assert set(stack.docker_ok("images", "-a", "-q", "--no-trunc").split()) == listed
    finally:
        stack.docker("rmi", "-f", tag)
        stack.docker("rmi", "-f", added)


def busybox_layer():
    """The uncompressed layer of the busybox fixture image."""
    with tarfile.open(shared.fixture_image()) as src:
        index = json.load(src.extractfile("index.json"))
        manifest = json.load(src.extractfile("blobs/sha256/" + index["manifests"][0]["digest"].split(":")[1]))
        return gzip.decompress(src.extractfile("blobs/sha256/" + manifest["layers"][0]["digest"].split(":")[1]).read())


def compressed(data):
    """`data` gzipped, the same bytes every time."""
    return gzip.compress(data, mtime=0)


def deep_layers(case):
    """Layers of a tree too deep for a tool that builds each name whole: 2,040 directories over
    two layers (each name under 4,096 bytes), or 3,000 through a symlink in one layer. The file at
    the bottom holds its depth."""
    def tar(build):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
            build(t)
        return buf.getvalue()

    def add(t, name, data):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))

    if case == "two-layers":
        return [tar(lambda t: add(t, "a/" * 1020 + "half", b"1020")), tar(lambda t: add(t, "a/" * 2040 + "f", b"2040"))]

    def through_link(t):
        add(t, "a/" * 1500 + "half", b"1500")
        info = tarfile.TarInfo("s")
        info.type, info.linkname = tarfile.SYMTYPE, "/" + "a/" * 1499 + "a"
        t.addfile(info)
        add(t, "s/" + "a/" * 1500 + "f", b"3000")
    return [tar(through_link)]


@pytest.fixture(scope="module")
def small_stack():
    """A stack whose data directory lies on an ext4 disk of 900 MiB of its own: few block groups,
    so few inodes beyond those asked for; room for the busybox image and a little more."""
    with shared.small_disk_stack("900m", fs_type="ext4") as (mount, home, host, server):
        yield Stack(home, host, server)


@pytest.mark.parametrize("over_base", [False, True], ids=["all-layers", "over-base"])
@pytest.mark.parametrize("case,depth", [("two-layers", 2040), ("symlink", 3000)])
def test_a_deep_image_runs(small_stack, tmp_path, case, depth, over_base):
    """Its snapshot is made by the stand-in's own writers, whatever the depth, with inodes for
    compressed layers of many small entries: the image runs and reads its deepest file; over a
    base, the snapshot stands on the base's."""
    base = [busybox_layer()]
    layers = base + deep_layers(case)
    tag = "deep-%s:%s" % (case, "derived" if over_base else "1")
    images = [tag]
    try:
        if over_base:
            save_archive(tmp_path / "base.tar", tag + "-base", base, cmd=["/bin/true"], stored=compressed)
            small_stack.docker_ok("load", "-i", str(tmp_path / "base.tar"), timeout=120)
            images.append(tag + "-base")
        log = os.path.join(small_stack.home, "Library", "Application Support", "com.apple.container", "hostd.log")
        stacked = open(log).read().count("more layers over the snapshot of")
        save_archive(tmp_path / "deep.tar", tag, layers, cmd=["/bin/true"], stored=compressed)
        assert "Loaded image: " in small_stack.docker_ok("load", "-i", str(tmp_path / "deep.tar"), timeout=300)
        assert open(log).read().count("more layers over the snapshot of") == stacked + (1 if over_base else 0)
        script = "i=0; while [ $i -lt %d ]; do cd -P a || exit 1; i=$((i+1)); done; cat f" % depth
        out = small_stack.docker_ok("run", "--rm", tag, "/bin/sh", "-c", script, timeout=300)
        assert out == str(depth)
    finally:
        for image in images:
            small_stack.docker("rmi", "-f", image)


def data_files(home):
    """The blobs and snapshots in the data directory."""
    data = os.path.join(home, "Library", "Application Support", "com.apple.container")
    return {os.path.join(folder, name) for folder in ("content/blobs/sha256", "snapshots")
            for name in os.listdir(os.path.join(data, folder))}


def test_a_layer_larger_than_the_free_space_fails_the_load(small_stack, tmp_path):
    """A compressed layer whose file takes more than the disk has: the load fails with the disk's
    error as soon as the disk is full, and leaves no name, blob or snapshot; the space is back."""
    data = os.path.join(small_stack.home, "Library", "Application Support", "com.apple.container")
    free = os.statvfs(data).f_bavail * os.statvfs(data).f_frsize
    size = free + (256 << 20)
    archive = tmp_path / "big.tar"
    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode="w") as tar:
        info = tarfile.TarInfo("big")
        info.size = size
        tar.addfile(info)  # the header alone: its data follows, written in pieces below
    header, chunk = stream.getvalue()[:512], b"x" * (1 << 20)
    plain, compressed = hashlib.sha256(), io.BytesIO()
    with gzip.GzipFile(fileobj=compressed, mode="wb", compresslevel=1) as out:
        for piece in [header] + [chunk] * (size // len(chunk)) + [b"x" * (size % len(chunk)), b"\0" * ((-size) % 512 + 1024)]:
            plain.update(piece)
            out.write(piece)
    save_archive(archive, "too-big:1", [compressed.getvalue()], diff_ids=["sha256:" + plain.hexdigest()])
    listed = small_stack.docker_ok("images", "-a", "-q", "--no-trunc")
    files = data_files(small_stack.home)
    result = small_stack.docker("load", "-i", str(archive), timeout=600)
    assert result.returncode != 0, result.stdout
    assert "no space left on device" in (result.stdout + result.stderr).lower(), result.stdout + result.stderr
    assert small_stack.docker_ok("images", "-a", "-q", "--no-trunc") == listed
    assert small_stack.docker_ok("images", "-q", "too-big:1").strip() == ""
    assert data_files(small_stack.home) == files
    assert os.statvfs(data).f_bavail * os.statvfs(data).f_frsize > free - (64 << 20)
