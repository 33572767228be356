"""Container records the host service keeps across its restarts: one it cannot set up again is
listed as dead and can be removed, and a removal that cannot delete the root image at once frees
the name all the same and deletes the image later."""

import glob
import json
import os
import subprocess

from conftest import DOCKER, Server, busybox_stack, server_args, wait_until


def docker(server, *args, timeout=120):
    return subprocess.run([DOCKER, *args], env=dict(server.env, DOCKER_HOST="unix://" + server.socket_path),
                          capture_output=True, text=True, timeout=timeout)


def containers_dir(home):
    return os.path.join(home, "Library", "Application Support", "com.apple.container", "containers")


def test_a_record_that_cannot_be_set_up_is_listed_dead_and_can_be_removed():
    with busybox_stack() as (home, host, server):
        for name in ("ghost", "fine"):
            r = docker(server, "run", "--name", name, "busybox", "sh", "-c", "exit 5")
            assert r.returncode == 5, r.stderr
        server.stop()
        host.stop()
        # A setting the runtime refuses, as a record written by another version might hold.
        record = os.path.join(containers_dir(home), "ghost", "config.json")
        with open(record) as f:
            j = json.load(f)
        j["configuration"]["sysctls"] = {"kernel.no_such_setting": "1"}
        with open(record, "w") as f:
            json.dump(j, f)
        host.start()
        server = Server(home, server_args(host))
        try:
            listed = docker(server, "ps", "-a", "--format", "{{.Names}} {{.State}} {{.Status}}")
            lines = sorted(listed.stdout.splitlines())
            assert len(lines) == 2 and lines[0].startswith("fine exited Exited (5)"), listed.stdout + listed.stderr
            assert lines[1] == "ghost dead Dead", listed.stdout
            dead = docker(server, "ps", "-a", "--filter", "status=dead", "--format", "{{.Names}}")
            assert dead.stdout.split() == ["ghost"], dead.stdout + dead.stderr
            state = json.loads(docker(server, "inspect", "ghost").stdout)[0]["State"]
            assert state["Status"] == "dead" and state["Dead"] and not state["Running"], state
            assert "kernel.no_such_setting" in state["Error"] and state["ExitCode"] == 5, state
            r = docker(server, "start", "ghost")
            assert r.returncode != 0, r.stdout
            r = docker(server, "rm", "ghost")
            assert r.returncode == 0, r.stderr
            assert not os.path.exists(os.path.dirname(record))
            r = docker(server, "run", "--name", "ghost", "busybox", "true")
            assert r.returncode == 0, r.stderr
            listed = docker(server, "ps", "-a", "--format", "{{.Names}} {{.State}}")
            assert sorted(listed.stdout.splitlines()) == ["fine exited", "ghost exited"], listed.stdout
        finally:
            server.stop()


def test_a_root_image_that_cannot_be_removed_at_once_frees_the_name_and_goes_later():
    with busybox_stack() as (home, host, server):
        r = docker(server, "run", "--name", "stuck", "busybox", "sh", "-c", "echo one > /mark")
        assert r.returncode == 0, r.stderr
        image = os.path.join(containers_dir(home), "stuck", "rootfs.ext4")
        # An immutable file cannot be unlinked, not even by root.
        subprocess.run(["chattr", "+i", image], check=True)
        left = lambda: glob.glob(os.path.join(containers_dir(home), ".removed", "*", "rootfs.ext4"))
        try:
            r = docker(server, "rm", "stuck")
            assert r.returncode == 0, r.stderr
            assert len(left()) == 1, os.listdir(containers_dir(home))
            r = docker(server, "run", "--name", "stuck", "busybox", "sh", "-c", "test ! -e /mark")
            assert r.returncode == 0, r.stdout + r.stderr
            # Still there after a restart of the stack, and removed by the next start's sweep.
            server.stop()
            host.stop()
            host.start()
            server = Server(home, server_args(host))
            assert len(left()) == 1
        finally:
            for path in left():
                subprocess.run(["chattr", "-i", path], check=True)
        assert wait_until(lambda: not left(), timeout=30), left()
        listed = docker(server, "ps", "-a", "--format", "{{.Names}}")
        assert listed.stdout.split() == ["stuck"], listed.stdout + listed.stderr
        server.stop()
