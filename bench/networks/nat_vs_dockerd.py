#!/usr/bin/python3
"""Traffic of a container on a NAT network to beyond the host: keelbridge on the stand-in's default
network against Docker Engine on its default bridge (its own iptables rules), same image, same
client. Each engine runs in a network namespace of its own, whose default route leads to one
"outside" namespace serving HTTP (nat_traffic.c): the machine's own packet filter and forwarding
are never touched, and both engines start with forwarding off in theirs. Two measures,
interleaved rounds: a download of 500 MiB from the outside into a container, and 1,000 short
HTTP requests to the outside from a container, each on a connection of its own (the time inside
the container, without its start). Prints each side's median and the ratio of keelbridge's
throughput to Docker Engine's. Skips when /usr/sbin/dockerd is missing.

Usage: bench/networks/nat_vs_dockerd.py BUILD_DIR [RUNS]"""

import contextlib
import ctypes
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

_spec = importlib.util.spec_from_file_location(
    "run_vs_dockerd", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "containers",
                                   "run_vs_dockerd.py"))
_run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_run)

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8080
BIG = 500 * 1024 * 1024
REQUESTS = 1000
_libc = ctypes.CDLL(None, use_errno=True)


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=120)


def enter(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    if _libc.setns(fd, 0x40000000) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


class Side:
    def __init__(self, name, env, outside):
        self.name, self.env, self.outside = name, env, outside

    def traffic(self, path, count, program_dir):
        out = subprocess.run([_run.DOCKER, "run", "--rm", "-v", f"{program_dir}:/b:ro", "busybox", "/b/nat_traffic",
                              "get", self.outside, str(PORT), path, str(count)], env=self.env, capture_output=True,
                             text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(f"{self.name}: {out.stdout} {out.stderr}")
        received, seconds = out.stdout.split()
        expected = BIG if path == "/big" else None
        if expected and int(received) < expected:
            raise RuntimeError(f"{self.name}: {received} bytes of {expected}")
        return float(seconds)


def main():
    if not os.path.exists(_run.DOCKERD):
        print("skipped: /usr/sbin/dockerd is missing")
        return
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tag = uuid.uuid4().hex[:5]
    outside, ours, theirs = f"kbo{tag}", f"kbk{tag}", f"kbd{tag}"
    with contextlib.ExitStack() as stack:
        work = tempfile.mkdtemp(prefix="kbnat", dir="/tmp")
        stack.callback(shutil.rmtree, work, True)
        program_dir = os.path.join(work, "bin")
        os.makedirs(program_dir)
        subprocess.run(["gcc", "-O2", "-static", "-o", os.path.join(program_dir, "nat_traffic"),
                        os.path.join(HERE, "nat_traffic.c")], check=True)
        for ns in (outside, ours, theirs):
            sh("ip", "netns", "add", ns)
            stack.callback(subprocess.run, ["ip", "netns", "del", ns], capture_output=True)
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        addresses = {}
        for i, ns in enumerate((ours, theirs)):
            host, far = f"10.21{i}.0.1", f"10.21{i}.0.2"
            sh("ip", "link", "add", f"kbu{i}{tag}", "netns", ns, "type", "veth", "peer", "name", f"kbv{i}{tag}",
               "netns", outside)
            sh("ip", "netns", "exec", ns, "ip", "addr", "add", host + "/24", "dev", f"kbu{i}{tag}")
            sh("ip", "netns", "exec", ns, "ip", "link", "set", f"kbu{i}{tag}", "up")
            sh("ip", "netns", "exec", outside, "ip", "addr", "add", far + "/24", "dev", f"kbv{i}{tag}")
            sh("ip", "netns", "exec", outside, "ip", "link", "set", f"kbv{i}{tag}", "up")
            sh("ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", far)
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=0")
            addresses[ns] = far
        server = subprocess.Popen(["ip", "netns", "exec", outside, os.path.join(program_dir, "nat_traffic"), "serve",
                                   str(PORT), str(BIG)])
        stack.callback(server.wait)
        stack.callback(server.send_signal, signal.SIGTERM)

        stacks = stack.enter_context(_run.Stacks(build))
        stacks.env["HOSTSERVICE_NFT"] = shutil.which("nft") or "/usr/sbin/nft"
        oci = stacks.oci_archive()
        tool = os.path.join(stacks.bin_dir, "container")
        subprocess.run(["nsenter", f"--net=/run/netns/{ours}", tool, "system", "start", "--enable-kernel-install"],
                       env=stacks.env, check=True, capture_output=True, timeout=120)
        subprocess.run([tool, "image", "load", "--input", oci], env=stacks.env, check=True, capture_output=True,
                       timeout=120)
        socket_path = os.path.join(stacks.home, ".keelbridge", "container.sock")
        stacks.server = subprocess.Popen([os.path.join(stacks.bin_dir, "keelbridge")], env=stacks.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=lambda: enter(ours))
        _run.wait_for(socket_path)
        time.sleep(0.5)
        kb_env = dict(stacks.env, DOCKER_HOST="unix://" + socket_path)

        dk = os.path.join(work, "dd")
        os.makedirs(dk)
        archive = os.path.join(dk, "busybox-save.tar")
        _run.docker_save_archive(oci, archive)
        dockerd_socket = os.path.join(dk, "sock")
        log = open(os.path.join(dk, "dockerd.log"), "wb")
        stack.callback(log.close)
        dockerd = subprocess.Popen(["nsenter", f"--net=/run/netns/{theirs}", _run.DOCKERD, "--host",
                                    "unix://" + dockerd_socket, "--data-root", os.path.join(dk, "root"),
                                    "--exec-root", os.path.join(dk, "exec"), "--pidfile",
                                    os.path.join(dk, "dockerd.pid")], stdout=log, stderr=log)

        def stop_dockerd():
            dockerd.send_signal(signal.SIGTERM)
            try:
                dockerd.wait(60)
            except subprocess.TimeoutExpired:
                dockerd.kill()
                dockerd.wait()

        stack.callback(stop_dockerd)
        _run.wait_for(dockerd_socket)
        dk_env = dict(stacks.env, DOCKER_HOST="unix://" + dockerd_socket)
        for _ in range(100):
            if subprocess.run([_run.DOCKER, "version"], env=dk_env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run([_run.DOCKER, "load", "-i", archive], env=dk_env, check=True, capture_output=True, timeout=120)

        sides = [Side("keelbridge", kb_env, addresses[ours]), Side("dockerd", dk_env, addresses[theirs])]
        _run.print_interleaved(f"download of {BIG >> 20} MiB from outside into a container", sides, runs,
                               lambda side: side.traffic("/big", 1, program_dir), unit="ms")
        _run.print_interleaved(f"{REQUESTS} short HTTP requests from a container to outside", sides, runs,
                               lambda side: side.traffic("/small", REQUESTS, program_dir), unit="ms")


if __name__ == "__main__":
    main()
