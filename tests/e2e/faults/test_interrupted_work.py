"""keelbridge and the host service killed in the middle of a load or a copy: after a restart no
work file of the server and no partial blob of the host service is left."""

import hashlib
import io
import json
import os
import signal
import socket
import stat
import subprocess
import tarfile

from conftest import DOCKER, Server, busybox_stack, server_args, wait_until


def work_directory(home):
    return os.path.join(home, ".keelbridge", "work")


def files_below(directory):
    return [os.path.join(d, f) for d, _, names in os.walk(directory) for f in names]


def size_of(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def start_upload(server, method, path, length):
    """A request whose body is still coming: 4 MiB of `length` sent. Gives the socket."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(server.socket_path)
    head = (f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-tar\r\n"
            f"Content-Length: {length}\r\n\r\n")
    sock.sendall(head.encode() + b"\0" * (4 << 20))
    return sock


def docker_archive(path, layer_bytes):
    """A docker-save archive of one image whose single layer holds `layer_bytes` random bytes."""
    layer = io.BytesIO()
    with tarfile.open(fileobj=layer, mode="w") as tar:
        info = tarfile.TarInfo("payload")
        info.size = layer_bytes
        tar.addfile(info, io.BytesIO(os.urandom(layer_bytes)))
    layer_data = layer.getvalue()
    diff_id = "sha256:" + hashlib.sha256(layer_data).hexdigest()
    config = json.dumps({"architecture": "amd64" if os.uname().machine == "x86_64" else "arm64", "os": "linux",
                         "config": {"Cmd": ["/payload"]},
                         "rootfs": {"type": "layers", "diff_ids": [diff_id]}}).encode()
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    layer_name = diff_id[len("sha256:"):] + "/layer.tar"
    manifest = json.dumps([{"Config": config_name, "RepoTags": ["big:latest"], "Layers": [layer_name]}]).encode()
    with tarfile.open(path, "w") as tar:
        for name, data in ((config_name, config), (layer_name, layer_data), ("manifest.json", manifest)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def test_work_directory_is_private_and_emptied_at_start(tmp_path):
    scratch = tmp_path / "system-tmp"
    scratch.mkdir()
    with busybox_stack(server_env={"TMPDIR": str(scratch)}) as (home, host, server):
        work = work_directory(home)
        assert stat.S_IMODE(os.stat(work).st_mode) == 0o700
        env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)
        assert subprocess.run([DOCKER, "run", "-d", "--name", "target", "busybox", "sleep", "600"], env=env,
                              capture_output=True, timeout=120).returncode == 0

        for method, path in (("POST", "/images/load"), ("PUT", "/containers/target/archive?path=/tmp")):
            sock = start_upload(server, method, path, 256 << 20)
            try:
                # The spooled upload is on disk: the server dies with it half written.
                spooled = lambda: any(size_of(f) > 0 for f in files_below(work))
                assert wait_until(spooled, timeout=60, interval=0.005), method
                os.kill(server.proc.pid, signal.SIGKILL)
                server.proc.wait(30)
            finally:
                sock.close()
            assert files_below(work), "the killed server left its work files"
            server = Server(home, server_args(host), env={"TMPDIR": str(scratch)})
            assert os.listdir(work) == [], f"after {method} {path}"
        assert os.listdir(scratch) == [], "nothing goes to the system temporary directory"
        server.stop()


def test_killed_host_service_leaves_no_partial_blob(tmp_path):
    archive = tmp_path / "big.tar"
    with busybox_stack() as (home, host, server):
        data = os.path.join(home, "Library", "Application Support", "com.apple.container")
        blobs = os.path.join(data, "content", "blobs", "sha256")
        env = dict(server.env, DOCKER_HOST="unix://" + server.socket_path)
        partial = lambda: [n for n in os.listdir(blobs) if len(n) != 64]
        for _ in range(3):  # a kill that came after the copy had ended is tried again, with new content
            docker_archive(archive, 192 << 20)
            with open(os.path.join(data, "hostd.pid")) as f:
                hostd = int(f.read().strip())
            load = subprocess.Popen([DOCKER, "load", "-i", str(archive)], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            try:
                # The layer's copy is under way: the host service dies with it half written.
                assert wait_until(lambda: any(size_of(os.path.join(blobs, n)) > (1 << 20) for n in partial()),
                                  timeout=120, interval=0.001), "no layer was being written"
                os.kill(hostd, signal.SIGKILL)
            finally:
                load.wait(120)
            left = partial()
            host.start()
            if left:
                break
        assert left, "the killed host service left its partial blob"
        assert partial() == []
        staging = os.path.join(data, "tmp")
        assert not os.path.isdir(staging) or os.listdir(staging) == []
        # The server removes the work files of the load that failed.
        assert wait_until(lambda: os.listdir(work_directory(home)) == [], timeout=30)
        assert subprocess.run([DOCKER, "load", "-i", str(archive)], env=env, capture_output=True,
                              timeout=300).returncode == 0
        assert [n for n in os.listdir(blobs) if len(n) != 64] == []
