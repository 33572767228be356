"""docker images, image inspect, history, tag, rmi, image prune and search with the real CLI."""

import io
import json
import os
import tarfile

from images_support import ARCH, load_layout

BUSYBOX = "docker.io/library/busybox:latest"


def rows(stack, *args):
    return [json.loads(line) for line in stack.docker_ok("images", "--format", "{{json .}}", *args).splitlines()]


def names(stack, *args):
    return sorted("%s:%s" % (r["Repository"], r["Tag"]) for r in rows(stack, *args))


def test_images_lists_with_filters_and_formats(stack):
    load_layout(stack, "example.com/team/labelled:1", labels={"team": "a", "tier": "web"},
                created="2021-06-01T00:00:00Z")
    load_layout(stack, "example.com/team/newer:2", labels={"team": "b"}, created="2022-01-01T00:00:00Z",
                content=b"newer")
    everything = ["busybox:latest", "example.com/team/labelled:1", "example.com/team/newer:2"]
    assert names(stack) == everything
    assert names(stack, "-a") == everything
    ids = stack.docker_ok("images", "-q").split()
    assert len(ids) == 3 and all(len(i) == 12 for i in ids)
    assert "DIGEST" in stack.docker_ok("images", "--digests")

    assert names(stack, "--filter", "reference=busybox") == ["busybox:latest"]
    assert names(stack, "--filter", "reference=example.com/team/*") == everything[1:]
    assert names(stack, "--filter", "label=team=a") == ["example.com/team/labelled:1"]
    assert names(stack, "--filter", "label=team") == everything[1:]
    assert names(stack, "--filter", "label=tier", "--filter", "label=team=b") == []
    assert names(stack, "--filter", "dangling=true") == []
    assert names(stack, "--filter", "dangling=false") == everything
    # Accepted, not applied.
    assert names(stack, "--filter", "since=busybox") == everything
    assert names(stack, "--filter", "before=busybox") == everything

    bad = stack.docker("images", "--filter", "dangling=maybe")
    assert bad.returncode != 0 and "invalid filter 'dangling=[maybe]'" in bad.stderr
    bad = stack.docker("images", "--filter", "bogus=1")
    assert bad.returncode != 0 and "invalid filter 'bogus'" in bad.stderr


def test_unnamed_images_are_dangling(stack):
    digest = load_layout(stack, None, content=b"unnamed")
    dangling = rows(stack, "--filter", "dangling=true")
    assert [(r["Repository"], r["Tag"]) for r in dangling] == [("<none>", "<none>")]
    assert dangling[0]["ID"] == digest[len("sha256:"):][:12]
    status, _, raw = stack.server.request("GET", "/images/json")
    entry = [i for i in json.loads(raw) if i["Id"] == digest][0]
    assert entry["RepoTags"] == [] and entry["RepoDigests"] == []


def test_inspect_and_history(stack):
    inspect = json.loads(stack.docker_ok("image", "inspect", "example.com/team/labelled:1"))[0]
    assert inspect["RepoTags"] == ["example.com/team/labelled:1"]
    assert inspect["RepoDigests"][0].startswith("example.com/team/labelled@sha256:")
    assert inspect["Architecture"] == ARCH and inspect["Os"] == "linux"
    assert inspect["Config"]["Labels"] == {"team": "a", "tier": "web"}
    assert inspect["Created"] == "2021-06-01T00:00:00Z"
    assert inspect["Comment"] == "" and inspect["Metadata"] == {"LastTagTime": None}
    assert stack.docker_ok("image", "inspect", "--format", "{{.Os}}/{{.Architecture}}", "busybox").strip() == \
        "linux/" + ARCH

    # Platform selection and the manifest list through the API.
    status, _, raw = stack.server.request("GET", "/v1.48/images/busybox/json?platform=linux/s390x")
    assert status == 404 and json.loads(raw)["message"] == \
        "Image 'busybox' does not provide platform 'linux/s390x'"
    status, _, raw = stack.server.request("GET", "/images/busybox/json?platform=linux/" + ARCH)
    assert status == 200 and json.loads(raw)["Manifests"] is None
    status, _, raw = stack.server.request("GET", "/images/busybox/json?manifests=1")
    manifests = json.loads(raw)["Manifests"]
    assert status == 200 and len(manifests) == 1
    assert manifests[0]["Kind"] == "image" and manifests[0]["Available"] is True
    assert manifests[0]["ImageData"]["Platform"]["architecture"] == ARCH
    assert manifests[0]["Size"]["Content"] > 0
    missing = stack.docker("image", "inspect", "nothing:here")
    assert missing.returncode != 0 and "No such image: nothing:here" in missing.stderr

    history = stack.docker_ok("history", "--no-trunc", "--format", "{{.ID}}|{{.CreatedBy}}|{{.Comment}}",
                              "example.com/team/labelled:1").splitlines()
    assert len(history) == 2
    newest, oldest = (line.split("|") for line in history)
    assert newest[0].startswith("sha256:") and len(newest[0]) == 71 and newest[1] == "second step"
    assert oldest == ["<missing>", "first step", "c1"]
    short = stack.docker_ok("history", "--format", "{{.ID}}", "busybox").split()
    assert len(short) == 1 and len(short[0]) == 12


def test_tag_and_rmi(stack):
    stack.docker_ok("tag", "busybox", "example.com/copy:v1")
    assert "example.com/copy:v1" in names(stack)
    busybox_id = rows(stack, "--filter", "reference=busybox")[0]["ID"]

    # An ID that two references name is refused unless forced.
    refused = stack.docker("rmi", busybox_id)
    assert refused.returncode != 0
    assert "conflict: unable to delete %s (must be forced)" % busybox_id in refused.stderr

    assert stack.docker_ok("rmi", "example.com/copy:v1").strip() == "Untagged: example.com/copy:v1"
    missing = stack.docker("rmi", "example.com/copy:v1")
    assert missing.returncode != 0 and "No such image: example.com/copy:v1" in missing.stderr

    # By ID: the only reference goes, and with it the content.
    labelled_id = rows(stack, "--filter", "reference=example.com/team/labelled")[0]["ID"]
    out = stack.docker_ok("rmi", labelled_id).splitlines()
    assert out[0] == "Untagged: example.com/team/labelled:1" and out[1].startswith("Deleted: sha256:" + labelled_id)

    # By full digest.
    status, _, raw = stack.server.request("GET", "/images/json")
    newer = [i for i in json.loads(raw) if i["RepoTags"] == ["example.com/team/newer:2"]][0]
    stack.docker_ok("tag", newer["Id"], "example.com/team/newer:3")
    out = stack.docker_ok("rmi", "example.com/team/newer:3").splitlines()
    assert out == ["Untagged: example.com/team/newer:3"]
    assert "example.com/team/newer:2" in names(stack)


def test_forced_rmi_of_an_id_takes_every_tag(stack):
    # busybox again under names of its own, so the suite's busybox stays.
    saved = os.path.join(stack.home, "forced.tar")
    stack.docker_ok("save", "-o", saved, "busybox", timeout=120)
    renamed = os.path.join(stack.home, "forced-renamed.tar")
    with tarfile.open(saved) as source, tarfile.open(renamed, "w") as target:
        for member in source.getmembers():
            data = source.extractfile(member).read() if member.isfile() else None
            if member.name == "manifest.json":
                entries = json.loads(data)
                for entry in entries:
                    entry["RepoTags"] = ["example.com/forced:1"]
                data = json.dumps(entries).encode()
                member.size = len(data)
            target.addfile(member, io.BytesIO(data) if data is not None else None)
    stack.docker_ok("load", "-i", renamed, timeout=120)
    stack.docker_ok("tag", "example.com/forced:1", "example.com/forced:2")
    forced_id = rows(stack, "--filter", "reference=example.com/forced")[0]["ID"]
    container = stack.docker_ok("run", "-d", "example.com/forced:2", "sleep", "300", timeout=120).strip()

    refused = stack.docker("rmi", "-f", forced_id)
    assert refused.returncode != 0
    assert ("conflict: unable to delete %s (cannot be forced) - image is being used by running container %s"
            % (forced_id, container[:12])) in refused.stderr
    assert names(stack, "--filter", "reference=example.com/forced") == ["example.com/forced:1", "example.com/forced:2"]

    stack.docker_ok("rm", "-f", container, timeout=120)
    out = stack.docker_ok("rmi", "-f", forced_id).splitlines()
    assert out[:2] == ["Untagged: example.com/forced:1", "Untagged: example.com/forced:2"]
    assert len(out) == 3 and out[2].startswith("Deleted: sha256:" + forced_id)
    assert names(stack, "--filter", "reference=example.com/forced") == []
    assert "busybox:latest" in names(stack)


def test_image_prune(stack):
    refused = stack.docker("image", "prune", "-f", "--filter", "label!=team")
    assert refused.returncode != 0 and "invalid filter 'label!'" in refused.stderr

    # Dangling only by default: the unnamed image goes, named ones stay.
    out = stack.docker_ok("image", "prune", "-f")
    assert "deleted: sha256:" in out and "Total reclaimed space:" in out
    assert names(stack, "--filter", "dangling=true") == []
    assert "busybox:latest" in names(stack)

    # -a with filters: only the labelled image created before the limit.
    load_layout(stack, "example.com/team/old:1", labels={"team": "b"}, created="2019-01-01T00:00:00Z",
                content=b"old")
    out = stack.docker_ok("image", "prune", "-a", "-f", "--filter", "label=team=b",
                          "--filter", "until=2020-01-01T00:00:00Z")
    assert "untagged: example.com/team/old:1" in out
    left = names(stack)
    assert "example.com/team/newer:2" in left and "busybox:latest" in left
    assert "example.com/team/old:1" not in left
    out = stack.docker_ok("image", "prune", "-a", "-f", "--filter", "label=team=b")
    assert "untagged: example.com/team/newer:2" in out
    assert names(stack) == ["busybox:latest"]


def test_search_against_the_loopback_index(stack):
    out = stack.docker_ok("search", "--limit", "5", "--format", "{{.Name}}|{{.StarCount}}|{{.IsOfficial}}", "busybox")
    assert out.splitlines() == ["busybox|3000|[OK]", "someone/busybox|4|", "other/busybox-tools|0|"]
    assert stack.index.queries[-1] == "/v1/search?q=busybox&n=5"
    out = stack.docker_ok("search", "--filter", "is-official=true", "--format", "{{.Name}}", "busybox")
    assert out.split() == ["busybox"]
    out = stack.docker_ok("search", "--filter", "stars=5", "--format", "{{.Name}}", "busybox")
    assert out.split() == ["busybox"]
    asked = len(stack.index.queries)
    refused = stack.docker("search", "localhost:5000/busybox")
    assert refused.returncode != 0
    assert "searching registries other than Docker Hub is not supported (term references 'localhost:5000')" in \
        refused.stderr
    assert len(stack.index.queries) == asked
