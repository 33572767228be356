"""Archives as other tools write them and as attackers craft them."""

import hashlib
import io
import json
import os
import subprocess
import tarfile

BUSYBOX = "docker.io/library/busybox:latest"


def members(path):
    """The regular files of an archive, by name."""
    with tarfile.open(path) as tar:
        return {m.name.lstrip("./"): tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def write_archive(path, files, links=()):
    """A tar with the given files (name -> bytes) and symbolic links (name, target)."""
    with tarfile.open(path, "w") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for name, target in links:
            info = tarfile.TarInfo(name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            tar.addfile(info)
    return path


def docker_archive(stack, name, tags):
    """Busybox as a Docker save archive of one entry named by `tags`."""
    saved = os.path.join(stack.home, "busybox-saved.tar")
    if not os.path.exists(saved):
        stack.docker_ok("save", "-o", saved, "busybox")
    files = members(saved)
    entry = json.loads(files.pop("manifest.json"))[0]
    config_bytes = files.pop(entry["Config"])
    config_name = hashlib.sha256(config_bytes).hexdigest() + ".json"
    layers = {layer: files[layer] for layer in entry["Layers"]}
    manifest = [{"Config": config_name, "RepoTags": tags, "Layers": entry["Layers"]}]
    return write_archive(os.path.join(stack.home, name), dict(layers, **{config_name: config_bytes,
                                                                         "manifest.json": json.dumps(manifest).encode()}))


def test_every_tag_of_an_entry_is_loaded(stack):
    archive = docker_archive(stack, "multi.tar", ["example.com/multi:1", "example.com/multi:2"])
    out = stack.docker_ok("load", "-i", archive)
    assert "Loaded image: example.com/multi:1" in out and "Loaded image: example.com/multi:2" in out, out
    ids = {stack.docker_ok("image", "inspect", "-f", "{{.Id}}", "example.com/multi:%d" % n).strip() for n in (1, 2)}
    assert len(ids) == 1

    # Saved as two names and loaded again, both come back.
    both = os.path.join(stack.home, "both.tar")
    stack.docker_ok("save", "-o", both, "example.com/multi:1", "example.com/multi:2")
    stack.docker_ok("rmi", "example.com/multi:1", "example.com/multi:2")
    out = stack.docker_ok("load", "-i", both)
    assert "Loaded image: example.com/multi:1" in out and "Loaded image: example.com/multi:2" in out, out
    stack.docker_ok("rmi", "example.com/multi:1", "example.com/multi:2")


def test_skopeo_docker_archive_loads_and_runs(stack):
    saved = os.path.join(stack.home, "for-skopeo.tar")
    stack.docker_ok("save", "-o", saved, "busybox")
    copy = os.path.join(stack.home, "skopeo-copy.tar")
    result = subprocess.run(["skopeo", "copy", "--quiet", "docker-archive:" + saved,
                             "docker-archive:" + copy + ":example.com/skopeo:1"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    layers = json.loads(members(copy)["manifest.json"])[0]["Layers"]
    assert all(not layer.endswith("/layer.tar") for layer in layers), layers
    out = stack.docker_ok("load", "-i", copy)
    assert "Loaded image: example.com/skopeo:1" in out, out
    assert stack.docker_ok("run", "--rm", "example.com/skopeo:1", "echo", "from skopeo").strip() == "from skopeo"
    stack.docker_ok("rmi", "example.com/skopeo:1")


def test_crafted_archives_are_refused_and_store_nothing(stack):
    secret = os.path.join(stack.home, "secret.json")
    with open(secret, "w") as f:
        f.write('[{"Config":"c.json","RepoTags":["example.com/leak:1"],"Layers":[]}]')
    good = members(docker_archive(stack, "good.tar", ["example.com/crafted:1"]))
    entry = json.loads(good["manifest.json"])[0]
    layer = good[entry["Layers"][0]]
    config = {entry["Config"]: good[entry["Config"]]}

    def with_layers(names, extra=None, links=()):
        manifest = [{"Config": entry["Config"], "RepoTags": ["example.com/crafted:1"], "Layers": names}]
        files = dict(config, **{"manifest.json": json.dumps(manifest).encode()}, **(extra or {}))
        return files, links

    cases = {
        "manifest-link": ({}, [("manifest.json", secret)]),
        "dotdot-layer": with_layers(["../layer.tar"]),
        "absolute-layer": with_layers(["/etc/hostname"]),
        "linked-layer": with_layers(["linked/layer.tar"], links=[("linked/layer.tar", "/etc/hostname")]),
        "linked-and-good": with_layers(["good/layer.tar", "linked/layer.tar"], extra={"good/layer.tar": layer},
                                       links=[("linked/layer.tar", "../good/layer.tar")]),
    }
    before = stack.docker_ok("images", "-a", "--no-trunc", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}")
    for name, (files, links) in cases.items():
        archive = write_archive(os.path.join(stack.home, name + ".tar"), files, links)
        result = stack.docker("load", "-i", archive)
        assert result.returncode != 0, (name, result.stdout)
        assert "invalidTarball" in result.stderr, (name, result.stderr)
        assert "Loaded image" not in result.stdout, name
    assert "manifest.json not found" in stack.docker("load", "-i", os.path.join(stack.home, "manifest-link.tar")).stderr
    after = stack.docker_ok("images", "-a", "--no-trunc", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}")
    assert after == before
