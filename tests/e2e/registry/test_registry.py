"""docker push, pull, login and distribution inspect through keelbridge against local registries."""

import base64
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import urllib.request

from conftest import PASSWORD, USER, shared


def lines(raw):
    return [json.loads(line) for line in raw.decode().splitlines() if line.strip()]


def forget_all(stack):
    """Removes every image, so that the next pull downloads every layer again."""
    names = stack.docker_ok("images", "--format", "{{.Repository}}:{{.Tag}}").split()
    for name in names:
        stack.docker_ok("rmi", name)


def files_holding(root, secret, skip):
    """Small files under `root` (not below a `skip` directory nor named in it) that hold `secret`."""
    found = []
    for directory, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in skip]
        for name in names:
            path = os.path.join(directory, name)
            if name in skip or not os.path.isfile(path) or os.path.getsize(path) > 4 << 20:
                continue
            with open(path, "rb") as f:
                if secret.encode() in f.read():
                    found.append(path)
    return found


def docker_with_input(stack, text, *args):
    return subprocess.run([shared.DOCKER, *args], env=stack.env, input=text, capture_output=True, text=True,
                          timeout=60)


def test_cli_push_then_pull_shows_each_layer(stack, registry):
    reference = f"{registry.address}/library/bb:1"
    stack.docker_ok("tag", "busybox", reference)
    pushed = stack.docker_ok("push", reference, timeout=120)
    assert f"Successfully pushed {reference}" in pushed
    assert ": Pushed" in pushed, pushed

    forget_all(stack)
    pulled = stack.docker_ok("pull", reference, timeout=120)
    assert ": Pulling fs layer" in pulled and ": Download complete" in pulled, pulled
    assert f"Status: Downloaded newer image for {reference}" in pulled
    stack.docker_ok("tag", reference, "busybox")

    # A second push finds every blob in the registry already.
    again = stack.docker_ok("push", reference, timeout=120)
    assert ": Layer already exists" in again, again


def test_pull_stream_names_each_layer_and_ends_with_the_digest(stack, registry):
    reference = f"{registry.address}/library/bbstream:1"
    stack.docker_ok("tag", "busybox", reference)
    stack.docker_ok("push", reference, timeout=120)
    forget_all(stack)

    status, headers, raw = stack.server.request(
        "POST", f"/v1.45/images/create?fromImage={registry.address}/library/bbstream&tag=1", timeout=120)
    assert status == 200 and headers["Content-Type"] == "application/json"
    frames = lines(raw)
    assert frames[0] == {"status": f"Trying to pull {reference}"}
    layers = [f["status"] for f in frames if f.get("status", "").endswith(": Pulling fs layer")]
    assert layers and all(len(s.split(":")[0]) == 12 for s in layers), frames
    bars = [f for f in frames if f.get("status") == "Downloading"]
    assert bars and all(f["id"] == "bbstream:1" for f in bars)
    assert bars[-1]["progressDetail"]["current"] == bars[-1]["progressDetail"]["total"] > 0
    assert frames[-2]["status"].startswith("Image digest: sha256:")
    assert frames[-1] == {"status": f"Status: Downloaded newer image for {reference}"}
    stack.docker_ok("tag", reference, "busybox")


def test_pull_of_a_missing_image_ends_with_an_error_line(stack, registry):
    status, _, raw = stack.server.request(
        "POST", f"/images/create?fromImage={registry.address}/library/absent&tag=1", timeout=60)
    assert status == 200
    last = lines(raw)[-1]
    assert last["error"] and last["errorDetail"]["message"] == last["error"]
    result = stack.docker("push", f"{registry.address}/library/absent:1")
    assert result.returncode != 0 and "No such image" in result.stderr


def test_login_push_pull_and_inspect_with_basic_authentication(stack, private_registry):
    server = private_registry.address
    reference = f"{server}/team/app:1"
    stack.docker_ok("tag", "busybox", reference)
    refused = stack.docker("push", reference, timeout=120)
    assert refused.returncode != 0

    bad = docker_with_input(stack, "wrong\n", "login", server, "-u", USER, "--password-stdin")
    assert bad.returncode != 0
    good = docker_with_input(stack, PASSWORD + "\n", "login", server, "-u", USER, "--password-stdin")
    assert good.returncode == 0 and "Login Succeeded" in good.stdout, good.stderr
    # Only the keychain holds the password (the CLI keeps its own copy encoded in .docker).
    assert files_holding(stack.home, PASSWORD, {".docker", "registry-credentials.json"}) == []

    assert f"Successfully pushed {reference}" in stack.docker_ok("push", reference, timeout=120)

    # Distribution inspect with the stored credentials and with the header's own.
    status, body = stack.server.request_json("GET", f"/v1.45/distribution/{reference}/json")
    assert status == 200, body
    assert body["Descriptor"]["digest"].startswith("sha256:") and body["Descriptor"]["size"] > 0
    assert [p["os"] for p in body["Platforms"]] == ["linux"]
    header = base64.urlsafe_b64encode(json.dumps({"username": USER, "password": "wrong"}).encode()).decode().rstrip("=")
    status, _, raw = stack.server.request("GET", f"/distribution/{reference}/json", headers={"X-Registry-Auth": header})
    assert status == 401 and json.loads(raw)["message"].startswith(f"access to {reference} is denied")
    status, _, raw = stack.server.request("GET", f"/distribution/{server}/team/none:1/json")
    assert status == 404 and json.loads(raw)["message"] == f"manifest unknown: {server}/team/none:1"


def test_auth_route_refuses_incomplete_bodies(stack, private_registry):
    status, body = stack.server.request_json("POST", "/auth", {"username": USER, "serveraddress": private_registry.address})
    assert status == 401 and body["message"] == "Username, password, and server address are required"
    status, body = stack.server.request_json(
        "POST", "/auth", {"username": USER, "password": "nope", "serveraddress": private_registry.address})
    assert status == 400 and body["message"] == "Invalid credentials format"
    assert "nope" not in stack.server.output()


def test_sdk_push_and_pull(stack, registry):
    client = stack.sdk()
    repository = f"{registry.address}/sdk/bb"
    assert client.images.get("busybox:latest").tag(repository, "2")
    pushed = list(client.images.push(repository, tag="2", stream=True, decode=True))
    assert pushed[-1] == {"status": f"Successfully pushed {repository}:2"}, pushed
    client.images.remove(f"{repository}:2")
    image = client.images.pull(repository, tag="2")
    assert f"{repository}:2" in image.tags
    data = client.api.inspect_distribution(f"{repository}:2")
    assert data["Descriptor"]["mediaType"] and data["Platforms"]


def add_member(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def tar_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in files.items():
            add_member(tar, name, data)
    return buf.getvalue()


def registry_get(registry, path, accept=None):
    request = urllib.request.Request(f"http://{registry.address}{path}", headers={"Accept": accept} if accept else {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=60) as response:
        return response.read()


def test_push_of_a_loaded_archive_types_each_layer_by_its_bytes(stack, registry):
    # A docker save archive whose layers are plain, gzip and zstd tars, over busybox's own.
    saved = os.path.join(stack.home, "bb-saved.tar")
    stack.docker_ok("save", "-o", saved, "busybox", timeout=120)
    with tarfile.open(saved) as tar:
        entry = json.load(tar.extractfile("manifest.json"))[0]
        config = json.load(tar.extractfile(entry["Config"]))
        base = tar.extractfile(entry["Layers"][0]).read()
    if base[:2] == b"\x1f\x8b":
        base = gzip.decompress(base)
    plain, gz, zst = ("application/vnd.oci.image.layer.v1.tar", "application/vnd.oci.image.layer.v1.tar+gzip",
                      "application/vnd.oci.image.layer.v1.tar+zstd")
    coders = {plain: lambda data: data, gz: gzip.compress,
              zst: lambda data: subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                                               capture_output=True).stdout}
    # (the layer's tar, its bytes in the archive, the type the registry must hold)
    layers = [(diff, coders[kind](diff), kind) for diff, kind in (
        (base, plain),
        (tar_of({"marks/gz": b"gz\n"}), gz),
        (tar_of({"marks/zst": b"zst\n"}), zst),
        (tar_of({"marks/plain": b"plain\n"}), plain))]
    config["rootfs"] = {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(d).hexdigest() for d, _, _ in layers]}
    config.pop("history", None)
    reference = f"{registry.address}/typed/bb:1"
    archive = os.path.join(stack.home, "typed.tar")
    with tarfile.open(archive, "w") as tar:
        add_member(tar, "config.json", json.dumps(config).encode())
        for i, (_, stored, _) in enumerate(layers):
            add_member(tar, f"l{i}/layer.tar", stored)
        add_member(tar, "manifest.json", json.dumps([{"Config": "config.json", "RepoTags": [reference],
                                          "Layers": [f"l{i}/layer.tar" for i in range(len(layers))]}]).encode())
    stack.docker_ok("load", "-i", archive, timeout=120)
    stack.docker_ok("push", reference, timeout=120)

    accept = "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json"
    manifest = json.loads(registry_get(registry, "/v2/typed/bb/manifests/1", accept))
    if "manifests" in manifest:
        manifest = json.loads(registry_get(registry, "/v2/typed/bb/manifests/" + manifest["manifests"][0]["digest"],
                                           accept))
    pushed = manifest["layers"]
    assert [layer["mediaType"] for layer in pushed] == [kind for _, _, kind in layers]
    for layer, (_, stored, _) in zip(pushed, layers):
        assert registry_get(registry, "/v2/typed/bb/blobs/" + layer["digest"]) == stored

    # Pulled back, it runs with every layer in place.
    stack.docker_ok("rmi", reference)
    stack.docker_ok("pull", reference, timeout=120)
    out = stack.docker_ok("run", "--rm", reference, "cat", "/marks/gz", "/marks/zst", "/marks/plain", timeout=120)
    assert out == "gz\nzst\nplain\n"
