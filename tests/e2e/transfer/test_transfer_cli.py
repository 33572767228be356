"""docker save, load and import with the real CLI, archives read back by skopeo."""

import io
import json
import os
import shutil
import subprocess
import tarfile

import pytest

BUSYBOX = "docker.io/library/busybox:latest"


def skopeo_inspect(target):
    result = subprocess.run(["skopeo", "inspect", "--raw", target], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def compress(path, tool):
    """The file compressed by `tool` (gzip, bzip2, xz, zstd), kept beside it; gives the new path."""
    suffix = {"gzip": ".gz", "bzip2": ".bz2", "xz": ".xz", "zstd": ".zst"}[tool]
    with open(path + suffix, "wb") as out:
        subprocess.run([tool, "-c", path], stdout=out, check=True)
    return path + suffix


def test_save_one_and_several_images_read_back_by_skopeo_and_load(stack):
    one = os.path.join(stack.home, "one.tar")
    stack.docker_ok("save", "-o", one, "busybox")
    with tarfile.open(one) as tar:
        manifest = json.load(tar.extractfile("manifest.json"))
    assert [entry["RepoTags"] for entry in manifest] == [[BUSYBOX]]
    layers = skopeo_inspect("docker-archive:" + one)["layers"]
    assert len(layers) == len(manifest[0]["Layers"]) >= 1

    stack.docker_ok("tag", "busybox", "example.com/copy:2")
    several = os.path.join(stack.home, "several.tar")
    stack.docker_ok("save", "-o", several, "busybox", "example.com/copy:2")
    with tarfile.open(several) as tar:
        tags = [entry["RepoTags"] for entry in json.load(tar.extractfile("manifest.json"))]
    assert tags == [[BUSYBOX], ["example.com/copy:2"]]
    for position in (0, 1):
        skopeo_inspect("docker-archive:%s:@%d" % (several, position))

    stack.docker_ok("rmi", "example.com/copy:2")
    out = stack.docker_ok("load", "-i", several)
    assert "Loaded image: " + BUSYBOX in out and "Loaded image: example.com/copy:2" in out
    assert stack.docker_ok("image", "inspect", "-f", "{{.Id}}", "example.com/copy:2").strip() == \
        stack.docker_ok("image", "inspect", "-f", "{{.Id}}", "busybox").strip()
    stack.docker_ok("rmi", "example.com/copy:2")

    missing = stack.docker("save", "-o", os.path.join(stack.home, "x.tar"), "no-such-image")
    assert missing.returncode != 0 and "no-such-image" in missing.stderr


@pytest.mark.parametrize("tool", [None, "gzip", "zstd"])
def test_load_oci_and_docker_archives_plain_and_compressed(stack, fixture_archive, tool):
    oci = os.path.join(stack.home, "oci.tar")
    shutil.copy(fixture_archive, oci)
    docker_archive = os.path.join(stack.home, "docker.tar")
    if not os.path.exists(docker_archive):
        stack.docker_ok("save", "-o", docker_archive, "busybox")
    for archive in (oci, docker_archive):
        source = compress(archive, tool) if tool else archive
        out = stack.docker_ok("load", "-i", source)
        assert "Loaded image: " + BUSYBOX in out, out
    quiet = stack.docker_ok("load", "-q", "-i", oci)
    assert quiet.strip() == "Loaded image: " + BUSYBOX


def test_load_of_something_else_reports_the_error(stack):
    junk = os.path.join(stack.home, "junk.tar")
    with open(junk, "wb") as f:
        f.write(b"not an archive at all" * 100)
    result = stack.docker("load", "-i", junk)
    assert result.returncode != 0 and result.stderr.strip()


def root_filesystem(directory):
    """A small root file-system tar: /etc/greeting and /bin/tool."""
    path = os.path.join(directory, "rootfs.tar")
    with tarfile.open(path, "w") as tar:
        for name, data in (("etc/greeting", b"hello\n"), ("bin/tool", b"#!/bin/sh\necho tool\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return path


@pytest.mark.parametrize("tool", [None, "gzip", "bzip2", "xz", "zstd"])
def test_import_plain_and_compressed_tars_with_changes(stack, tool):
    rootfs = root_filesystem(stack.home)
    source = compress(rootfs, tool) if tool else rootfs
    name = "example.com/imported-%s:1" % (tool or "plain")
    out = stack.docker_ok("import", "-m", "from a test", "--change", 'CMD ["/bin/tool"]', "--change", "ENV A=1 B=two",
                          "--change", "EXPOSE 8080", "--change", "LABEL team=transfer", source, name)
    digest = out.strip().splitlines()[-1]
    assert digest.startswith("sha256:")
    inspect = json.loads(stack.docker_ok("image", "inspect", name))[0]
    config = inspect["Config"]
    assert config["Cmd"] == ["/bin/tool"]
    assert config["Env"] == ["A=1", "B=two"]
    assert "8080/tcp" in config["ExposedPorts"]
    assert config["Labels"] == {"team": "transfer"}
    assert len(inspect["RootFS"]["Layers"]) == 1
    stack.docker_ok("rmi", name)


def test_import_refuses_bad_input(stack):
    rootfs = root_filesystem(stack.home)
    bad_change = stack.docker("import", "--change", "RUN echo hi", rootfs, "example.com/bad:1")
    assert bad_change.returncode != 0 and "RUN is not a supported --change instruction" in bad_change.stderr
    text = os.path.join(stack.home, "notes.txt")
    with open(text, "w") as f:
        f.write("just some text\n" * 100)
    not_tar = stack.docker("import", text, "example.com/bad:2")
    assert not_tar.returncode != 0 and "not a supported docker import source" in not_tar.stderr
    assert stack.docker("image", "inspect", "example.com/bad:1").returncode != 0
