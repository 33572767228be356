"""A hand-written `docker save` archive whose first layer makes `x` a symlink to a host folder
and whose next entries reach through it: `docker load` and `docker create` leave the host folder
as it was, whether the image is unpacked from all its layers or over the snapshot of an image of
its first layer."""

import hashlib
import io
import json
import os
import tarfile

import pytest

from images_support import ARCH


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


def save_archive(path, tag, layers, more_tags=()):
    """A `docker save` archive of one image made of `layers` (bytes of tars)."""
    digests = ["sha256:" + hashlib.sha256(data).hexdigest() for data in layers]
    config = json.dumps({"architecture": ARCH, "os": "linux", "config": {"Cmd": ["true"]},
                         "rootfs": {"type": "layers", "diff_ids": digests}}).encode()
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    names = [d[len("sha256:"):] + "/layer.tar" for d in digests]
    manifest = json.dumps([{"Config": config_name, "RepoTags": [tag, *more_tags], "Layers": names}]).encode()
    with tarfile.open(path, "w") as tar:
        for name, data in [(config_name, config), ("manifest.json", manifest), *zip(names, layers)]:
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
