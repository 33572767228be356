"""docker cp, docker export and the archive endpoints against keelbridge on the host-service
stand-in, with the Docker CLI and docker-py: running, stopped and never-started containers."""

import base64
import hashlib
import importlib.util
import io
import json
import os
import subprocess
import tarfile
import time

import pytest

_spec = importlib.util.spec_from_file_location(
    "kb_e2e_shared", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "conftest.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


@pytest.fixture(scope="module")
def stack():
    with shared.busybox_stack() as (home, host, server):
        yield shared.DockerStack(home, host, server)


def make_tree(root):
    """dir/{a.txt 0640, sub/b.txt 0755, link -> a.txt}"""
    tree = root / "dir"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_text("alpha\n")
    os.chmod(tree / "a.txt", 0o640)
    (tree / "sub" / "b.txt").write_text("beta\n")
    os.chmod(tree / "sub" / "b.txt", 0o755)
    os.symlink("a.txt", tree / "link")
    return tree


def check_tree(tree):
    assert (tree / "a.txt").read_text() == "alpha\n"
    assert (os.stat(tree / "a.txt").st_mode & 0o777) == 0o640
    assert (tree / "sub" / "b.txt").read_text() == "beta\n"
    assert (os.stat(tree / "sub" / "b.txt").st_mode & 0o777) == 0o755
    assert os.readlink(tree / "link") == "a.txt"


def sh(stack, name, command):
    return stack.docker_ok("exec", name, "sh", "-c", command)


def tar_bytes(entries):
    """A tar of (TarInfo fields, data) pairs."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for fields, data in entries:
            info = tarfile.TarInfo(fields.pop("name"))
            for key, value in fields.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def path_stat(stack, name, path):
    status, headers, _ = stack.server.request("HEAD", f"/containers/{name}/archive?path={path}")
    header = {k.lower(): v for k, v in headers.items()}.get("x-docker-container-path-stat")
    return status, json.loads(base64.b64decode(header)) if header else None


def test_cp_in_and_out_of_a_running_container(stack, tmp_path):
    stack.docker_ok("run", "-d", "--name", "live", "busybox", "sleep", "600")
    check_tree(make_tree(tmp_path))
    stack.docker_ok("cp", str(tmp_path / "dir"), "live:/tmp/")
    assert sh(stack, "live", "cat /tmp/dir/a.txt /tmp/dir/sub/b.txt") == "alpha\nbeta\n"
    assert sh(stack, "live", "stat -c %a /tmp/dir/a.txt /tmp/dir/sub/b.txt").split() == ["640", "755"]
    assert sh(stack, "live", "readlink /tmp/dir/link").strip() == "a.txt"

    # A file of several MiB, uploaded in many body chunks, arrives whole and comes back whole.
    data = os.urandom(3 << 20) + b"tail"
    (tmp_path / "big.bin").write_bytes(data)
    stack.docker_ok("cp", str(tmp_path / "big.bin"), "live:/tmp/")
    assert sh(stack, "live", "md5sum /tmp/big.bin").split()[0] == hashlib.md5(data).hexdigest()
    stack.docker_ok("cp", "live:/tmp/big.bin", str(tmp_path / "big-out.bin"))
    assert (tmp_path / "big-out.bin").read_bytes() == data

    sh(stack, "live", "echo written-live > /tmp/dir/new.txt && chown 1234:5678 /tmp/dir/new.txt")
    out = tmp_path / "out"
    stack.docker_ok("cp", "live:/tmp/dir", str(out))
    check_tree(out)
    assert (out / "new.txt").read_text() == "written-live\n"

    # Owners travel in the archive as the container has them.
    bits, stat = stack.sdk().containers.get("live").get_archive("/tmp/dir/new.txt")
    with tarfile.open(fileobj=io.BytesIO(b"".join(bits))) as tar:
        member = tar.getmember("new.txt")
        assert (member.uid, member.gid) == (1234, 5678)
    assert stat["name"] == "new.txt" and stat["size"] == len("written-live\n")

    # A single file into an existing directory, and a destination that is missing.
    (tmp_path / "single").write_text("one\n")
    stack.docker_ok("cp", str(tmp_path / "single"), "live:/tmp/dir/sub/")
    assert sh(stack, "live", "cat /tmp/dir/sub/single") == "one\n"
    missing = stack.docker("cp", str(tmp_path / "single"), "live:/nonexistent/dir/")
    assert missing.returncode != 0


def test_cp_into_a_stopped_container_rewrites_its_image(stack, tmp_path):
    stack.docker_ok("run", "-d", "--name", "parked", "busybox", "sleep", "600")
    stack.docker_ok("stop", "-t", "0", "parked")
    make_tree(tmp_path)
    # A destination that does not exist yet takes the directory's content under its own name.
    stack.docker_ok("cp", str(tmp_path / "dir"), "parked:/opt")
    sdk = stack.sdk().containers.get("parked")
    owned = tar_bytes([({"name": "owned.txt", "uid": 4321, "gid": 8765, "mode": 0o600}, b"mine\n")])
    assert sdk.put_archive("/opt", owned)

    out = tmp_path / "out"
    stack.docker_ok("cp", "parked:/opt", str(out))
    check_tree(out)

    stack.docker_ok("start", "parked")
    assert sh(stack, "parked", "cat /opt/a.txt") == "alpha\n"
    assert sh(stack, "parked", "stat -c '%u %g %a' /opt/owned.txt").strip() == "4321 8765 600"
    assert sh(stack, "parked", "readlink /opt/link").strip() == "a.txt"
    stack.docker_ok("stop", "-t", "0", "parked")

    # Directory over file refused with noOverwriteDirNonDir.
    clash = tar_bytes([({"name": "etc", "mode": 0o644}, b"x")])
    status, _, body = stack.server.request("PUT", "/containers/parked/archive?path=/&noOverwriteDirNonDir=1",
                                           body=clash, headers={"Content-Type": "application/x-tar"})
    assert status == 500 and b"Refusing to overwrite directory at /etc" in body


def test_names_like_layer_markers_are_files_of_a_stopped_container(stack, tmp_path):
    stack.docker_ok("run", "--name", "markers", "busybox", "sh", "-c",
                    "mkdir -p /m/d && cd /m && echo f > foo && echo w > .wh.foo && echo s > d/sibling && "
                    "echo o > d/.wh..wh..opq && echo x > .wh..wh..opq")
    (tmp_path / "new").write_text("new\n")
    stack.docker_ok("cp", str(tmp_path / "new"), "markers:/m/d/")
    stack.docker_ok("cp", "markers:/m", str(tmp_path / "out"))
    assert {str(p.relative_to(tmp_path / "out")): p.read_text() for p in (tmp_path / "out").rglob("*") if p.is_file()} == {
        "foo": "f\n", ".wh.foo": "w\n", ".wh..wh..opq": "x\n", "d/sibling": "s\n", "d/.wh..wh..opq": "o\n",
        "d/new": "new\n"}


def test_cp_into_a_never_started_container_is_staged(stack, tmp_path):
    stack.docker_ok("create", "--name", "fresh", "busybox", "sleep", "600")
    (tmp_path / "staged.txt").write_text("staged\n")
    stack.docker_ok("cp", str(tmp_path / "staged.txt"), "fresh:/root/staged.txt")
    refused = stack.docker("cp", str(make_tree(tmp_path)), "fresh:/root/")
    assert refused.returncode != 0 and "cannot copy a directory into" in refused.stderr
    stack.docker_ok("start", "fresh")
    assert sh(stack, "fresh", "cat /root/staged.txt") == "staged\n"


def test_a_file_copied_before_the_first_start_becomes_part_of_the_root(stack, tmp_path):
    stack.docker_ok("create", "--name", "seeded", "busybox", "sleep", "600")
    (tmp_path / "seeded.conf").write_text("seeded\n")
    os.chmod(tmp_path / "seeded.conf", 0o640)
    stack.docker_ok("cp", str(tmp_path / "seeded.conf"), "seeded:/etc/seeded.conf")
    owned = tar_bytes([({"name": "owned.sh", "uid": 4321, "gid": 8765, "mode": 0o750}, b"echo owned\n")])
    assert stack.sdk().containers.get("seeded").put_archive("/root", owned)
    stack.docker_ok("start", "seeded")

    assert sh(stack, "seeded", "cat /etc/seeded.conf") == "seeded\n"
    assert sh(stack, "seeded", "stat -c '%u %g %a' /etc/seeded.conf /root/owned.sh").split("\n")[1] == "4321 8765 750"
    assert "seeded.conf" not in sh(stack, "seeded", "cat /proc/mounts")
    out = subprocess.run([shared.DOCKER, "cp", "seeded:/etc/seeded.conf", "-"], env=stack.env, capture_output=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    with tarfile.open(fileobj=io.BytesIO(out.stdout)) as tar:
        member = tar.getmember("seeded.conf")
        assert member.mode & 0o7777 == 0o640 and tar.extractfile(member).read() == b"seeded\n"
    stack.docker_ok("export", "-o", str(tmp_path / "rootfs.tar"), "seeded", timeout=120)
    with tarfile.open(tmp_path / "rootfs.tar") as tar:
        assert tar.extractfile("etc/seeded.conf").read() == b"seeded\n"
        assert tar.getmember("root/owned.sh").mode & 0o7777 == 0o750

    # An ordinary file: changed and removed inside, and kept that way across a restart.
    sh(stack, "seeded", "echo changed > /etc/seeded.conf && rm /root/owned.sh && sync")
    bits, _ = stack.sdk().containers.get("seeded").get_archive("/etc/seeded.conf")
    with tarfile.open(fileobj=io.BytesIO(b"".join(bits))) as tar:
        assert tar.extractfile("seeded.conf").read() == b"changed\n"
    stack.docker_ok("stop", "-t", "0", "seeded")
    stack.docker_ok("start", "seeded")
    assert sh(stack, "seeded", "cat /etc/seeded.conf; ls /root") == "changed\n"


def build_volume_image(stack, tmp_path):
    """busybox with VOLUME /declared, built with the legacy builder."""
    context = tmp_path / "volume-image"
    context.mkdir()
    (context / "Dockerfile").write_text("FROM busybox\nVOLUME /declared\n")
    result = subprocess.run([shared.DOCKER, "build", "-q", "-t", "kbtest/declared:1", str(context)],
                            env=dict(stack.env, DOCKER_BUILDKIT="0"), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return "kbtest/declared:1"


def test_files_copied_before_the_first_start_into_a_volume_are_in_it(stack, tmp_path):
    stack.docker_ok("volume", "create", "seedvol")
    declared = build_volume_image(stack, tmp_path)
    # (container, create arguments, directory inside a volume)
    cases = [
        ("vnamed", ["-v", "seedvol:/data", "busybox"], "/data"),
        ("vanon", ["-v", "/data", "busybox"], "/data"),
        ("vdeclared", [declared], "/declared"),
        ("vroot", ["-v", "/data", "busybox"], "/root"),  # beside the volume: into the root
    ]
    (tmp_path / "p.txt").write_text("payload\n")
    os.chmod(tmp_path / "p.txt", 0o640)
    owned = tar_bytes([({"name": "owned.sh", "uid": 4321, "gid": 8765, "mode": 0o750}, b"echo owned\n")])
    for name, create, directory in cases:
        stack.docker_ok("create", "--name", name, *create, "sleep", "600")
        stack.docker_ok("cp", str(tmp_path / "p.txt"), f"{name}:{directory}/p.txt")
        assert stack.sdk().containers.get(name).put_archive(directory, owned)
    for name, _, directory in cases:
        stack.docker_ok("start", name)
        assert sh(stack, name, f"cat {directory}/p.txt") == "payload\n", name
        assert sh(stack, name, f"stat -c '%a %u %g' {directory}/p.txt {directory}/owned.sh").split("\n")[:2] == [
            "640 0 0", "750 4321 8765"], name
    # The root is the container's copy of the image, journal and all, not a rebuilt one.
    image = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "containers", "vroot",
                         "rootfs.ext4")
    features = subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True, timeout=60).stdout
    assert "has_journal" in features, features
    # In the volume itself: the mount over /data shows it, and a second container reads it.
    assert "/data" in sh(stack, "vnamed", "grep ' /data ' /proc/mounts")
    out = stack.docker_ok("run", "--rm", "-v", "seedvol:/v", "busybox", "cat", "/v/p.txt", "/v/owned.sh")
    assert out == "payload\necho owned\n"
    # Started again, the container keeps them and nothing is copied twice.
    stack.docker_ok("stop", "-t", "0", "vanon")
    stack.docker_ok("start", "vanon")
    assert sh(stack, "vanon", "cat /data/p.txt") == "payload\n"
    stack.docker_ok("rm", "-f", *[name for name, _, _ in cases])


def test_docker_py_file_copied_into_a_declared_volume_before_the_start(stack, tmp_path):
    api = stack.sdk().api
    data = b"Deaf To All But The Song"
    (tmp_path / "song.txt").write_bytes(data)
    container = api.create_container("busybox", "cat /vol1/song.txt", volumes=["/vol1"])
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        tar.add(tmp_path / "song.txt", arcname="song.txt")
    assert api.put_archive(container, "/vol1", buffer.getvalue())
    api.start(container)
    assert api.wait(container, timeout=60)["StatusCode"] == 0
    assert api.logs(container).strip() == data
    api.remove_container(container, v=True)


def test_copies_the_first_start_could_not_carry_are_refused(stack, tmp_path):
    stack.docker_ok("create", "--name", "refuser", "--tmpfs", "/scratch", "-v", "rovol:/ro:ro", "busybox",
                    "sleep", "600")
    (tmp_path / "p.txt").write_text("payload\n")
    for destination, text in [("/scratch/p.txt", "is on the tmpfs mount /scratch, which starts empty"),
                              ("/ro/p.txt", "is on the read-only mount /ro")]:
        body = tar_bytes([({"name": os.path.basename(destination), "mode": 0o644}, b"payload\n")])
        status, _, answer = stack.server.request(
            "PUT", f"/containers/refuser/archive?path={os.path.dirname(destination)}", body=body,
            headers={"Content-Type": "application/x-tar"})
        assert status == 400 and text.encode() in answer, (destination, status, answer)
        refused = stack.docker("cp", str(tmp_path / "p.txt"), f"refuser:{destination}")
        assert refused.returncode != 0 and text in refused.stderr, refused.stderr
    # Nothing was staged: the start is an ordinary one.
    stack.docker_ok("start", "refuser")
    assert sh(stack, "refuser", "ls /scratch; ls /ro") == ""
    stack.docker_ok("rm", "-f", "-v", "refuser")


def random_file(path, mib):
    """`mib` MiB of random data at `path`; gives its md5."""
    digest = hashlib.md5()
    with open(path, "wb") as out:
        for _ in range(mib):
            chunk = os.urandom(1 << 20)
            digest.update(chunk)
            out.write(chunk)
    return digest.hexdigest()


def test_a_large_file_copied_before_the_first_start_grows_the_image_it_goes_into(stack, tmp_path):
    md5 = random_file(tmp_path / "big.bin", 300)  # more than an image has room for at its start
    cases = [("bigvol", ["-v", "/data"], "/data/big"), ("bigroot", [], "/big")]
    for name, create, target in cases:
        stack.docker_ok("create", "--name", name, *create, "busybox", "sleep", "600")
        stack.docker_ok("cp", str(tmp_path / "big.bin"), f"{name}:{target}", timeout=300)
        stack.docker_ok("start", name, timeout=300)
        assert sh(stack, name, f"md5sum {target}").split()[0] == md5, name
    stack.docker_ok("rm", "-f", "-v", *[name for name, _, _ in cases])


def test_a_copy_before_the_first_start_follows_the_links_of_the_image(stack, tmp_path):
    context = tmp_path / "linked-image"
    context.mkdir()
    (context / "Dockerfile").write_text("FROM busybox\nRUN mkdir /real && ln -s /real /linkdir && "
                                        "ln -s /scratch/in /totmp && ln -s /ro /toro\nVOLUME /real\n")
    result = subprocess.run([shared.DOCKER, "build", "-q", "-t", "kbtest/linked:1", str(context)],
                            env=dict(stack.env, DOCKER_BUILDKIT="0"), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    stack.docker_ok("create", "--name", "linked", "--tmpfs", "/scratch", "-v", "linkro:/ro:ro", "kbtest/linked:1",
                    "sleep", "600")
    (tmp_path / "f").write_text("through the link\n")
    stack.docker_ok("cp", str(tmp_path / "f"), "linked:/linkdir/f")
    # A link into a tmpfs or a read-only mount is refused as a path on it is.
    for destination, text in [("/totmp/f", "is on the tmpfs mount /scratch"), ("/toro/f", "is on the read-only mount /ro")]:
        refused = stack.docker("cp", str(tmp_path / "f"), f"linked:{destination}")
        assert refused.returncode != 0 and text in refused.stderr, (destination, refused.stderr)
        body = tar_bytes([({"name": "f", "mode": 0o644}, b"x")])
        status, _, _ = stack.server.request("PUT", f"/containers/linked/archive?path={os.path.dirname(destination)}",
                                            body=body, headers={"Content-Type": "application/x-tar"})
        assert status == 400, destination
    stack.docker_ok("start", "linked")
    # In the volume, where the container sees it, not in the root beneath the volume.
    assert sh(stack, "linked", "cat /linkdir/f /real/f") == "through the link\n" * 2
    stack.docker_ok("stop", "-t", "0", "linked")
    image = os.path.join(stack.home, "Library", "Application Support", "com.apple.container", "containers", "linked",
                         "rootfs.ext4")
    listing = subprocess.run(["debugfs", "-R", "ls /real", image], capture_output=True, text=True, timeout=60).stdout
    assert " f " not in listing and not listing.rstrip().endswith(" f"), listing
    stack.docker_ok("rm", "-f", "-v", "linked")
    stack.docker("volume", "rm", "linkro")


def test_copies_after_a_failed_first_start_keep_the_order_they_were_made_in(stack, tmp_path):
    shared_dir = tmp_path / "shared"
    shared_dir.mkdir()
    stack.docker_ok("create", "--name", "ordered", "-v", f"{shared_dir}:/hd", "busybox", "sleep", "600")
    (tmp_path / "motd").write_text("older\n")
    stack.docker_ok("cp", str(tmp_path / "motd"), "ordered:/etc/motd")
    stack.docker_ok("cp", str(tmp_path / "motd"), "ordered:/hd/motd")
    # The first start makes the root, then cannot write the staged files: the shared directory is gone.
    shared_dir.rmdir()
    assert stack.docker("start", "ordered").returncode != 0
    (tmp_path / "motd").write_text("newer\n")
    stack.docker_ok("cp", str(tmp_path / "motd"), "ordered:/etc/motd")
    shared_dir.mkdir()
    stack.docker_ok("start", "ordered")
    assert sh(stack, "ordered", "cat /etc/motd /hd/motd") == "newer\nolder\n"
    stack.docker_ok("rm", "-f", "ordered")


def test_export_and_path_stat(stack, tmp_path):
    stack.docker_ok("run", "-d", "--name", "exported", "busybox", "sleep", "600")
    # The export reads the image as it is on disk: the guest writes it out first.
    sh(stack, "exported", "echo exported > /marker && ln -s /marker /marker-link && sync")
    target = tmp_path / "rootfs.tar"
    stack.docker_ok("export", "-o", str(target), "exported", timeout=120)
    with tarfile.open(target) as tar:
        names = set(tar.getnames())
        assert "marker" in names and "bin/busybox" in names
        assert tar.extractfile("marker").read() == b"exported\n"

    status, stat = path_stat(stack, "exported", "/marker")
    assert status == 200 and stat["name"] == "marker" and stat["size"] == 9 and stat["linkTarget"] == ""
    status, stat = path_stat(stack, "exported", "etc")
    assert status == 200 and stat["name"] == "etc" and stat["mode"] & 0x80000000
    # A link's stat describes its target; its archive carries the link.
    status, stat = path_stat(stack, "exported", "/marker-link")
    assert stat["mode"] & 0x08000000 == 0 and stat["linkTarget"] == ""
    _, linkstat = stack.sdk().containers.get("exported").get_archive("/marker-link")
    assert linkstat["mode"] & 0x08000000 and linkstat["linkTarget"] == "/marker"
    status, _ = path_stat(stack, "exported", "/no/such/path")
    assert status == 404
    assert stack.server.request("HEAD", "/containers/nosuch/archive?path=/")[0] == 404
    assert stack.server.request("GET", "/containers/exported/archive")[0] == 400
    assert stack.docker("export", "nosuch").returncode != 0


def test_export_of_a_running_container_holds_what_it_just_wrote(stack, tmp_path):
    stack.docker_ok("run", "-d", "--name", "fresh-export", "busybox", "sleep", "600")
    for attempt in range(3):
        # No sync of its own: the export flushes the guest as a copy out does.
        sh(stack, "fresh-export", f"echo written-{attempt} > /recent-{attempt}")
        time.sleep(1)
        target = tmp_path / f"rootfs-{attempt}.tar"
        stack.docker_ok("export", "-o", str(target), "fresh-export", timeout=120)
        with tarfile.open(target) as tar:
            assert tar.extractfile(f"recent-{attempt}").read() == f"written-{attempt}\n".encode()
    stack.docker_ok("rm", "-f", "fresh-export")


def folder_content(root):
    """Every entry below `root`: its type and its content's digest or its link target."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "directory"
            else:
                with open(path, "rb") as f:
                    found[relative] = "file " + hashlib.sha256(f.read()).hexdigest()
    return found


def bytes_below(path):
    """The content of the files at or below `path`; a link counts as none."""
    if os.path.islink(path) or not os.path.exists(path):
        return b""
    if os.path.isfile(path):
        return path.read_bytes()
    return b"".join(bytes_below(path / name) for name in os.listdir(path))


@pytest.mark.parametrize("state", ["running", "stopped"])
def test_links_in_the_container_never_lead_the_copies_to_the_host(stack, tmp_path, state):
    # A host folder the container does not have: the container's links name it, absolute and
    # relative.
    scratch = tmp_path / "host-scratch"
    scratch.mkdir()
    (scratch / "keep.txt").write_text("host only\n")
    # And a device node of a loop device over a file in that folder.
    (scratch / "disk.img").write_bytes(b"h" * (1 << 20))
    loop = subprocess.run(["losetup", "--find", "--show", str(scratch / "disk.img")], capture_output=True, text=True)
    assert loop.returncode == 0, loop.stderr
    device = os.stat(loop.stdout.strip()).st_rdev
    before = folder_content(scratch)
    name = f"evil-{state}"
    try:
        stack.docker_ok("run", "-d", "--name", name, "busybox", "sleep", "600")
        sh(stack, name, f"ln -s {scratch} /evil && ln -s ../../../../../../../..{scratch} /evil-rel && "
                        f"ln -s {scratch}/keep.txt /evil-file && "
                        f"mknod /evil-dev b {os.major(device)} {os.minor(device)} && sync")
        if state == "stopped":
            stack.docker_ok("stop", "-t", "0", name)
        copy_through_links(stack, tmp_path, scratch, name)
    finally:
        subprocess.run(["losetup", "-d", loop.stdout.strip()], capture_output=True)
    # What went to the device is in its file once it is detached.
    assert folder_content(scratch) == before
    stack.docker_ok("rm", "-f", name)


def copy_through_links(stack, tmp_path, scratch, name):
    before = folder_content(scratch)
    (tmp_path / "file").write_text("payload\n")
    for destination in ["/evil/x", "/evil-rel/x", "/evil/../evil/x", "/evil-file"]:
        stack.docker("cp", str(tmp_path / "file"), f"{name}:{destination}")
        assert folder_content(scratch) == before, destination
    # The CLI copies onto no device: the archive upload does.
    for path, entry in [("/evil", "keep.txt"), ("/evil-rel", "keep.txt"), ("/", "evil-file"), ("/", "evil-dev")]:
        body = tar_bytes([({"name": entry, "mode": 0o644}, b"overwritten")])
        stack.server.request("PUT", f"/containers/{name}/archive?path={path}", body=body,
                             headers={"Content-Type": "application/x-tar"})
        assert folder_content(scratch) == before, (path, entry)

    # Nothing of the host folder comes out: not by docker cp, the archive read or the export.
    for source in ["/evil/.", "/evil-rel/.", "/evil/keep.txt", "/evil-file"]:
        out = tmp_path / ("out" + source.replace("/", "_"))
        stack.docker("cp", f"{name}:{source}", str(out))
        assert b"host only" not in bytes_below(out), source
    for path in ["/evil/keep.txt", "/evil-rel/keep.txt", "/evil-file"]:
        status, _, answer = stack.server.request("GET", f"/containers/{name}/archive?path={path}")
        assert status == 404 or b"host only" not in answer, path
    exported = tmp_path / "export.tar"
    stack.docker_ok("export", "-o", str(exported), name, timeout=120)
    with tarfile.open(exported) as tar:
        for member in tar.getmembers():
            assert not (member.isfile() and b"host only" in tar.extractfile(member).read()), member.name
    assert folder_content(scratch) == before


def container_in(stack, name, state):
    """A busybox container that is running, stopped or never started."""
    if state == "created":
        stack.docker_ok("create", "--name", name, "busybox", "sleep", "600")
    else:
        stack.docker_ok("run", "-d", "--name", name, "busybox", "sleep", "600")
        if state == "stopped":
            stack.docker_ok("stop", "-t", "0", name)


CRAFTED = [
    ("traversal", [({"name": "../../escaped.txt"}, b"x")]),
    ("absolute", [({"name": "/escaped.txt"}, b"x")]),
    ("link then file", [({"name": "l", "type": tarfile.SYMTYPE, "linkname": "/"}, None),
                        ({"name": "l/escaped.txt"}, b"x")]),
    ("hard link out of the tree", [({"name": "h", "type": tarfile.LNKTYPE, "linkname": "../../etc/passwd"}, None)]),
]


@pytest.mark.parametrize("state", ["running", "stopped", "created"])
def test_crafted_archives_are_refused(stack, state):
    name = f"crafted-{state}"
    container_in(stack, name, state)
    for label, entries in CRAFTED:
        body = tar_bytes([(dict(fields), data) for fields, data in entries])
        status, _, answer = stack.server.request("PUT", f"/containers/{name}/archive?path=/tmp", body=body,
                                                 headers={"Content-Type": "application/x-tar"})
        assert status == 400, (label, status, answer)
    if state == "stopped":
        stack.docker_ok("start", name)
    if state != "created":
        assert sh(stack, name, "ls /escaped.txt /tmp/escaped.txt /tmp/l 2>/dev/null; true").strip() == ""
    assert not os.path.exists("/escaped.txt")


MISTAKES = [
    ("device node", [({"name": "null", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, None)],
     "unsupported archive entry type for copy into a running container: null"),
    ("hard link to a symbolic link", [({"name": "s", "type": tarfile.SYMTYPE, "linkname": "target"}, None),
                                      ({"name": "h", "type": tarfile.LNKTYPE, "linkname": "s"}, None)],
     "hard link h points at s, which is not a regular file earlier in the archive"),
    ("symbolic link then file", [({"name": "a", "type": tarfile.SYMTYPE, "linkname": "/etc"}, None),
                                 ({"name": "a"}, b"hello")],
     "a appears in the archive both as a symbolic link and as a file"),
    ("not a tar", b"this is not a tar archive at all" * 40, "the upload is not a tar archive"),
    ("cut short", lambda: tar_bytes([({"name": "f"}, b"x" * 2000)])[:1100],
     "the tar archive is damaged or cut short in entry f"),
]


@pytest.mark.parametrize("state", ["running", "stopped", "created"])
def test_client_mistakes_in_uploads_are_answered_400(stack, state):
    name = f"mistakes-{state}"
    container_in(stack, name, state)
    for label, entries, message in MISTAKES:
        if state == "stopped" and isinstance(entries, list):
            continue  # a stopped container's image takes these entries (devices are skipped)
        if callable(entries):
            body = entries()
        elif isinstance(entries, bytes):
            body = entries
        else:
            body = tar_bytes([(dict(fields), data) for fields, data in entries])
        status, _, answer = stack.server.request("PUT", f"/containers/{name}/archive?path=/tmp", body=body,
                                                 headers={"Content-Type": "application/x-tar"})
        assert status == 400, (label, status, answer)
        assert json.loads(answer)["message"] == "Invalid archive: " + message, label


def test_set_id_bits_survive_every_way_in(stack, tmp_path):
    tool = tmp_path / "tool"
    tool.write_text("#!/bin/sh\n")
    os.chmod(tool, 0o4755)
    shared_dir = tmp_path / "sgid"
    shared_dir.write_text("x")
    os.chmod(shared_dir, 0o2750)
    stack.docker_ok("run", "-d", "--name", "setid-running", "busybox", "sleep", "600")
    stack.docker_ok("run", "-d", "--name", "setid-stopped", "busybox", "sleep", "600")
    stack.docker_ok("stop", "-t", "0", "setid-stopped")
    stack.docker_ok("create", "--name", "setid-created", "busybox", "sleep", "600")
    for name in ("setid-running", "setid-stopped", "setid-created"):
        stack.docker_ok("cp", str(tool), f"{name}:/tmp/tool")
        stack.docker_ok("cp", str(shared_dir), f"{name}:/tmp/sgid")
    stack.docker_ok("start", "setid-stopped", "setid-created")
    for name in ("setid-running", "setid-stopped", "setid-created"):
        assert sh(stack, name, "stat -c %a /tmp/tool /tmp/sgid").split() == ["4755", "2750"], name


def test_a_failed_upload_into_a_running_container_says_what_stays(stack):
    stack.docker_ok("run", "-d", "--name", "partial", "busybox", "sh", "-c", "touch /tmp/blocker && sleep 600")
    # The directory is made, then the copy of a file below a regular file fails.
    body = tar_bytes([({"name": "made", "type": tarfile.DIRTYPE, "mode": 0o755}, None),
                      ({"name": "made/f"}, b"f"), ({"name": "blocker/inner"}, b"x")])
    status, _, answer = stack.server.request("PUT", "/containers/partial/archive?path=/tmp", body=body,
                                             headers={"Content-Type": "application/x-tar"})
    assert status == 500, answer
    assert json.loads(answer)["message"].endswith("; changes made in the container before the failure stay")
    assert sh(stack, "partial", "test -d /tmp/made && echo kept").strip() == "kept"
    # A refusal before any change says nothing of the kind.
    status, _, answer = stack.server.request("PUT", "/containers/partial/archive?path=/no/such/dir", body=body,
                                             headers={"Content-Type": "application/x-tar"})
    assert status == 404 and "stay" not in json.loads(answer)["message"]


def test_an_early_failure_reaches_a_client_still_sending(stack):
    # http.client, like docker-py, sends the whole body before it reads the answer.
    body = tar_bytes([({"name": "big.bin"}, os.urandom(24 << 20))])
    status, _, answer = stack.server.request("PUT", "/containers/nosuch-early/archive?path=/tmp", body=body,
                                             headers={"Content-Type": "application/x-tar"}, timeout=60)
    assert status == 404 and json.loads(answer)["message"] == "No such container: nosuch-early"
