"""Archives as other tools write them and as attackers craft them, and the image IDs that
docker images and docker image inspect show, across inspect, run, tag, save and rmi."""

import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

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


def docker_archive(stack, name, tags, label=None):
    """Busybox as a Docker save archive of one entry named by `tags`; with `label` its config
    carries that label, so it is an image of its own."""
    saved = os.path.join(stack.home, "busybox-saved.tar")
    if not os.path.exists(saved):
        stack.docker_ok("save", "-o", saved, "busybox")
    files = members(saved)
    entry = json.loads(files.pop("manifest.json"))[0]
    config = json.loads(files.pop(entry["Config"]))
    if label:
        config.setdefault("config", {}).setdefault("Labels", {})["test.label"] = label
    config_bytes = json.dumps(config).encode()
    config_name = hashlib.sha256(config_bytes).hexdigest() + ".json"
    layers = {layer: files[layer] for layer in entry["Layers"]}
    manifest = [{"Config": config_name, "RepoTags": tags, "Layers": entry["Layers"]}]
    return write_archive(os.path.join(stack.home, name), dict(layers, **{config_name: config_bytes,
                                                                         "manifest.json": json.dumps(manifest).encode()}))


def image_ids(stack, reference):
    return stack.docker_ok("images", "-q", "--no-trunc", reference).split()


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


@pytest.fixture()
def own_image(stack):
    """An image of its own (one reference, its own digests), loaded anew for each test."""
    reference = "example.com/ids:1"
    stack.docker_ok("load", "-i", docker_archive(stack, "ids.tar", [reference], label="ids"))
    yield reference
    stack.docker("rmi", "-f", reference)


def id_forms(stack, reference):
    listed = image_ids(stack, reference)[0]
    inspected = stack.docker_ok("image", "inspect", "-f", "{{.Id}}", reference).strip()
    assert listed.startswith("sha256:") and inspected.startswith("sha256:")
    return {
        "list-short": stack.docker_ok("images", "-q", reference).strip(),
        "list-full": listed,
        "list-hex": listed[7:],
        "inspect-full": inspected,
        "inspect-short": inspected[7:19],
        "inspect-sha256-short": inspected[:19],
    }


def test_cli_takes_every_id_form(stack, own_image):
    forms = id_forms(stack, own_image)
    assert len(forms["list-short"]) == 12
    for form, image_id in forms.items():
        inspect = json.loads(stack.docker_ok("image", "inspect", image_id))[0]
        assert own_image in inspect["RepoTags"], form
        assert stack.docker_ok("run", "--rm", image_id, "echo", form).strip() == form
        stack.docker_ok("tag", image_id, "example.com/ids:other")
        stack.docker_ok("rmi", "example.com/ids:other")
        archive = os.path.join(stack.home, "by-id.tar")
        stack.docker_ok("save", "-o", archive, image_id)
        assert json.loads(members(archive)["manifest.json"])[0]["RepoTags"] == [own_image], form
    missing = stack.docker("save", "-o", os.path.join(stack.home, "none.tar"), "0123456789ab")
    assert missing.returncode != 0 and "0123456789ab" in missing.stderr


@pytest.mark.parametrize("form", ["inspect-full", "list-short"])
def test_cli_removes_by_id(stack, own_image, form):
    image_id = id_forms(stack, own_image)[form]
    stack.docker_ok("rmi", image_id)
    assert stack.docker("image", "inspect", own_image).returncode != 0


def test_sdk_takes_every_id_form(stack, own_image):
    forms = id_forms(stack, own_image)
    client = stack.sdk()
    try:
        image = client.images.get(own_image)
        assert image.id == forms["inspect-full"]
        for form in ("inspect-full", "inspect-short", "list-full", "list-short"):
            by_id = client.images.get(forms[form])
            assert own_image in by_id.tags, form
            data = b"".join(by_id.save())
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                manifest = json.load(tar.extractfile("manifest.json"))
            assert manifest[0]["RepoTags"] == [own_image], form
            out = client.containers.run(forms[form], ["echo", form], remove=True)
            assert out.decode().strip() == form
            assert by_id.tag("example.com/ids", "sdk")
            client.images.remove("example.com/ids:sdk")
        client.images.remove(image.id)
        assert not client.images.list(name=own_image)
    finally:
        client.close()
