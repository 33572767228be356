"""The image catalog through docker-py."""

import docker
import pytest

from images_support import load_layout


def test_sdk_list_get_tag_remove(stack):
    client = stack.sdk()
    load_layout(stack, "example.com/sdk/app:1", labels={"k": "v"})
    listed = {tag for image in client.images.list() for tag in image.tags}
    assert {"docker.io/library/busybox:latest", "example.com/sdk/app:1"} <= listed
    assert [i.tags for i in client.images.list(filters={"label": "k=v"})] == [["example.com/sdk/app:1"]]
    assert [i.tags for i in client.images.list(name="example.com/sdk/app")] == [["example.com/sdk/app:1"]]

    image = client.images.get("example.com/sdk/app:1")
    assert image.labels == {"k": "v"}
    assert image.attrs["Config"]["Cmd"] == ["sh"]
    history = image.history()
    assert [h["CreatedBy"] for h in history] == ["second step", "first step"]
    assert history[0]["Tags"] == ["example.com/sdk/app:1"]

    assert image.tag("example.com/sdk/copy", "2") is True
    assert "example.com/sdk/copy:2" in client.images.get("example.com/sdk/copy:2").tags
    with pytest.raises(docker.errors.APIError) as conflict:
        client.images.remove(image.id)
    assert conflict.value.status_code == 409
    client.images.remove("example.com/sdk/copy:2")
    with pytest.raises(docker.errors.ImageNotFound):
        client.images.get("example.com/sdk/copy:2")
    client.images.remove("example.com/sdk/app:1")
    with pytest.raises(docker.errors.ImageNotFound):
        client.images.get("example.com/sdk/app:1")


def test_sdk_prune_and_search(stack):
    client = stack.sdk()
    digest = load_layout(stack, None, content=b"sdk-unnamed")
    result = client.images.prune(filters={"dangling": True})
    assert {"Deleted": digest} in result["ImagesDeleted"]
    assert result["SpaceReclaimed"] > 0
    assert client.images.prune()["SpaceReclaimed"] == 0
    with pytest.raises(docker.errors.APIError) as refused:
        client.images.prune(filters={"label!": "x"})
    assert refused.value.status_code == 400

    found = client.images.search("busybox", limit=2)
    assert [r["name"] for r in found][:1] == ["busybox"]
    assert found[2]["is_official"] is False and found[2]["description"] == ""
    assert stack.index.queries[-1] == "/v1/search?q=busybox&n=2"


def test_sdk_forced_remove_of_an_id_takes_every_tag(stack):
    client = stack.sdk()
    digest = load_layout(stack, "example.com/sdk/forced:1", content=b"sdk-forced")
    client.images.get("example.com/sdk/forced:1").tag("example.com/sdk/forced", "2")
    answer = client.api.remove_image(digest, force=True)
    assert answer == [{"Untagged": "example.com/sdk/forced:1"}, {"Untagged": "example.com/sdk/forced:2"},
                      {"Deleted": digest}]
    assert client.images.list(name="example.com/sdk/forced") == []
