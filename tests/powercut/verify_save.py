#!/usr/bin/python3
"""Checks a `docker save` archive read from stdin: every layer it names is there and hashes to the
diff id its config gives (a layer
stored compressed is read through gzip). Prints the image's /pc-variant when a layer holds one. Exits 1 on a fault."""
import gzip
import hashlib
import io
import json
import sys
import tarfile


def main():
    with tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read())) as tar:
        members = {m.name.lstrip("./"): m for m in tar.getmembers()}
        manifest = json.load(tar.extractfile(members["manifest.json"]))
        variant = None
        for entry in manifest:
            config = json.load(tar.extractfile(members[entry["Config"]]))
            diff_ids = config["rootfs"]["diff_ids"]
            if len(diff_ids) != len(entry["Layers"]):
                sys.exit("%d layers for %d diff ids" % (len(entry["Layers"]), len(diff_ids)))
            for path, diff_id in zip(entry["Layers"], diff_ids):
                if path not in members:
                    sys.exit("layer %s missing" % path)
                data = tar.extractfile(members[path]).read()
                if data[:2] == b"\x1f\x8b":
                    try:
                        data = gzip.decompress(data)
                    except (OSError, EOFError) as e:
                        sys.exit("layer %s: %s" % (path, e))
                got = "sha256:" + hashlib.sha256(data).hexdigest()
                if got != diff_id:
                    sys.exit("layer %s: %d bytes hash to %s, not %s" % (path, len(data), got, diff_id))
                with tarfile.open(fileobj=io.BytesIO(data)) as layer:
                    for member in layer.getmembers():
                        if member.name.lstrip("./") == "pc-variant":
                            variant = layer.extractfile(member).read().decode().strip()
        print(variant or "-")


if __name__ == "__main__":
    try:
        main()
    except (OSError, EOFError, KeyError, ValueError, tarfile.TarError) as e:
        sys.exit("unreadable archive: %r" % e)
