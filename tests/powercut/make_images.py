#!/usr/bin/python3
"""Writes the busybox fixture as several distinct images: each layer also holds /pc-variant (the
image's name) and, if asked, /pc-random (that many random bytes), so every image has a layer,
config and id of its own.

Usage: make_images.py OUTDIR NAME=REFERENCE[=RANDOM_BYTES]...   (writes OUTDIR/NAME.tar)
"""
import importlib.util
import io
import os
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def load_fixture():
    spec = importlib.util.spec_from_file_location(
        "make_busybox_image", os.path.join(HERE, "..", "fixtures", "make_busybox_image.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def with_extra_files(layer, name, random_bytes):
    buf = io.BytesIO(layer)
    with tarfile.open(fileobj=buf, mode="a", format=tarfile.PAX_FORMAT) as tar:
        data = (name + "\n").encode()
        info = tarfile.TarInfo("pc-variant")
        info.size = len(data)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))
        if random_bytes:
            info = tarfile.TarInfo("pc-random")
            info.size = random_bytes
            info.mode = 0o644
            with open("/dev/urandom", "rb") as random:
                tar.addfile(info, random)
    return buf.getvalue()


def main():
    outdir, specs = sys.argv[1], sys.argv[2:]
    fixture = load_fixture()
    plain_layer = fixture.layer_tar
    for spec in specs:
        name, reference, *rest = spec.split("=")
        random_bytes = int(rest[0]) if rest else 0
        fixture.layer_tar = lambda: with_extra_files(plain_layer(), name, random_bytes)
        sys.argv = [sys.argv[0], outdir, "--reference", reference, "--name", name, "--compression", "gzip"]
        with open(os.devnull, "w") as quiet:
            saved, sys.stdout = sys.stdout, quiet
            try:
                fixture.main()
            finally:
                sys.stdout = saved


if __name__ == "__main__":
    main()
