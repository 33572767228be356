"""Helpers of the image catalog suite: the shared stack helpers, small OCI image layouts of our
own (labels, creation times, no name) and a loopback search index."""

import hashlib
import importlib.util
import io
import json
import os
import subprocess
import tarfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)
Stack = shared.DockerStack
program = shared.program
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)


def write_layout_archive(path, name=None, labels=None, created="2020-01-01T00:00:00Z", content=b"x"):
    """A one-layer OCI image layout archive at `path`; without `name` its entry carries none."""
    blobs = {}

    def put(data):
        digest = hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return "sha256:" + digest, len(data)

    layer_buf = io.BytesIO()
    with tarfile.open(fileobj=layer_buf, mode="w") as tar:
        info = tarfile.TarInfo("file")
        info.size = len(content)
        tar.addfile(info, io.BytesIO(content))
    layer = layer_buf.getvalue()
    layer_digest, layer_size = put(layer)
    config = {"created": created, "architecture": ARCH, "os": "linux",
              "config": {"Cmd": ["sh"], "Labels": labels or {}},
              "rootfs": {"type": "layers", "diff_ids": [layer_digest]},
              "history": [{"created": created, "created_by": "first step", "empty_layer": True, "comment": "c1"},
                          {"created": created, "created_by": "second step"}]}
    config_digest, config_size = put(json.dumps(config).encode())
    manifest = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": config_digest,
                           "size": config_size},
                "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": layer_digest,
                            "size": layer_size}]}
    manifest_digest, manifest_size = put(json.dumps(manifest).encode())
    entry = {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": manifest_digest,
             "size": manifest_size, "platform": {"architecture": ARCH, "os": "linux"}}
    if name:
        entry["annotations"] = {"io.containerd.image.name": name}
    index = {"schemaVersion": 2, "manifests": [entry]}
    with tarfile.open(path, "w") as tar:
        def add(member, data):
            info = tarfile.TarInfo(member)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        add("oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
        add("index.json", json.dumps(index).encode())
        for digest, data in blobs.items():
            add("blobs/sha256/" + digest, data)
    return manifest_digest, config_digest


class SearchIndex:
    """A search index of ours on loopback: answers /v1/search with canned results and records
    the queries it saw."""

    RESULTS = [
        {"name": "busybox", "description": "Busybox base image.", "star_count": 3000, "is_official": True,
         "is_automated": False},
        {"name": "someone/busybox", "description": "A fork", "star_count": 4, "is_official": False,
         "is_automated": True},
        {"name": "other/busybox-tools"},
    ]

    def __init__(self):
        self.queries = []
        index = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                index.queries.append(self.path)
                body = json.dumps({"num_results": len(index.RESULTS), "results": index.RESULTS}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def load_layout(stack, name=None, **kwargs):
    """Loads a layout of our own into the host service; gives its manifest digest."""
    path = os.path.join(stack.home, "layout-%d.tar" % len(os.listdir(stack.home)))
    digest, _ = write_layout_archive(path, name, **kwargs)
    subprocess.run([program("container"), "image", "load", "--input", path], env=stack.host.env, check=True,
                   capture_output=True, timeout=120)
    return digest
