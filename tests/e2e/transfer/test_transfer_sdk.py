"""docker save, load and import through docker-py."""

import io
import tarfile

BUSYBOX = "docker.io/library/busybox:latest"


def test_save_then_load_through_the_sdk(stack):
    client = stack.sdk()
    try:
        data = b"".join(client.images.get("busybox").save(named=True))
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            assert "manifest.json" in tar.getnames()
        loaded = client.images.load(data)
        assert [image.tags for image in loaded] and BUSYBOX in loaded[0].tags or "busybox:latest" in loaded[0].tags
    finally:
        client.close()


def test_import_through_the_sdk(stack):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        info = tarfile.TarInfo("hello")
        info.size = 3
        tar.addfile(info, io.BytesIO(b"hi\n"))
    client = stack.sdk()
    try:
        result = client.api.import_image_from_data(buffer.getvalue(), repository="example.com/sdk-import", tag="1",
                                                   changes=["WORKDIR /data"])
        assert "sha256:" in (result if isinstance(result, str) else str(result))
        image = client.images.get("example.com/sdk-import:1")
        assert image.attrs["Config"]["WorkingDir"] == "/data"
        client.images.remove("example.com/sdk-import:1")
    finally:
        client.close()
