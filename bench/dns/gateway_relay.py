#!/usr/bin/python3
"""Queries per second of names forwarded by the host-service stand-in's gateway DNS (the default
network's gateway, port 53) to a small upstream of ours on loopback, against that upstream alone,
with dnsperf. The stand-in's resolver file names the upstream; no query leaves the machine.

Usage: bench/dns/gateway_relay.py BUILD_DIR [SECONDS]"""

import importlib.util
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    names_bench = load("dnsperf_names", os.path.join(HERE, "dnsperf_names.py"))
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(names_bench.ROOT, "build"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    shared = names_bench.load_shared(build_dir)
    names = [f"host{i}.bench.test" for i in range(64)]
    upstream = names_bench.Upstream()
    try:
        with shared.busybox_stack(server_env={"LOG_LEVEL": "warning"}) as (home, host, server):
            with open(shared.resolver_file(home), "w") as f:
                f.write(f"nameserver 127.0.0.1:{upstream.port}\n")
            stack = shared.DockerStack(home, host, server)
            gateway = json.loads(stack.docker_ok("network", "inspect", "default"))[0]["IPAM"]["Config"][0]["Gateway"]
            for _ in range(50):  # the file is looked at once a second
                probe = subprocess.run(["dig", f"@{gateway}", "+short", "+time=1", "+tries=1", names[0]],
                                       capture_output=True, text=True, timeout=10).stdout.split()
                if probe:
                    break
                time.sleep(0.2)
            direct, direct_lost = names_bench.dnsperf(upstream.port, names, seconds)
            relayed, relayed_lost = names_bench.dnsperf(53, names, seconds, server=gateway)
    finally:
        upstream.close()
    print(f"upstream alone:            {direct:12.0f} qps  lost {direct_lost}")
    print(f"through the gateway:       {relayed:12.0f} qps  lost {relayed_lost}")
    if direct:
        print(f"gateway / upstream alone:  {relayed / direct:.2f}")


if __name__ == "__main__":
    main()
