#!/usr/bin/env bash
# `docker images` with 200 images on keelbridge (over the host-service stand-in) and on a
# private Docker Engine, in one run: the median wall time of RUNS listings on each (the CLI's,
# and the request's own as curl times it), and their ratios. Both hold the same 200 small
# distinct images. Needs root and /usr/sbin/dockerd.
# usage: bench/images/image_list_vs_dockerd.sh BIN_DIR [RUNS]
set -euo pipefail
bin=$(cd "$1" && pwd)
runs=${2:-20}
docker=${DOCKER:-$(command -v docker)}
if [[ ! -x /usr/sbin/dockerd ]]; then
  echo "skipped: /usr/sbin/dockerd is missing (Debian's docker.io provides it)"
  exit 0
fi
work=$(mktemp -d /tmp/kbbXXXX)
export HOME=$work/home
mkdir -p "$HOME"
cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  "$bin/container" system stop >/dev/null 2>&1 || true
  [[ -f $work/dk/dockerd.pid ]] && kill "$(cat "$work/dk/dockerd.pid")" 2>/dev/null && sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# 200 small distinct images, as one OCI layout archive (for the stand-in) and as one Docker
# save archive (for dockerd).
/usr/bin/python3 - "$work" <<'PY'
import hashlib, io, json, os, platform, sys, tarfile
work = sys.argv[1]
arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
def member(tar, name, data):
    info = tarfile.TarInfo(name); info.size = len(data); tar.addfile(info, io.BytesIO(data))
oci = tarfile.open(os.path.join(work, "images-oci.tar"), "w")
save = tarfile.open(os.path.join(work, "images-save.tar"), "w")
member(oci, "oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
entries, saved = [], []
for i in range(1, 201):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as layer_tar:
        member(layer_tar, "file", ("image %d\n" % i).encode())
    layer = buf.getvalue()
    layer_hex = hashlib.sha256(layer).hexdigest()
    config = json.dumps({"created": "2024-01-01T00:00:00Z", "architecture": arch, "os": "linux",
                         "config": {"Cmd": ["sh"], "Labels": {"n": str(i)}},
                         "rootfs": {"type": "layers", "diff_ids": ["sha256:" + layer_hex]},
                         "history": [{"created": "2024-01-01T00:00:00Z", "created_by": "bench"}]}).encode()
    config_hex = hashlib.sha256(config).hexdigest()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": "sha256:" + config_hex, "size": len(config)},
                           "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                                       "digest": "sha256:" + layer_hex, "size": len(layer)}]}).encode()
    manifest_hex = hashlib.sha256(manifest).hexdigest()
    for hexd, data in ((layer_hex, layer), (config_hex, config), (manifest_hex, manifest)):
        member(oci, "blobs/sha256/" + hexd, data)
    entries.append({"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:" + manifest_hex,
                    "size": len(manifest), "platform": {"architecture": arch, "os": "linux"},
                    "annotations": {"io.containerd.image.name": "docker.io/bench/image%d:latest" % i}})
    member(save, config_hex + ".json", config)
    member(save, layer_hex + "/layer.tar", layer)
    saved.append({"Config": config_hex + ".json", "RepoTags": ["bench/image%d:latest" % i],
                  "Layers": [layer_hex + "/layer.tar"]})
member(oci, "index.json", json.dumps({"schemaVersion": 2, "manifests": entries}).encode())
member(save, "manifest.json", json.dumps(saved).encode())
oci.close(); save.close()
PY

"$bin/container" system start --enable-kernel-install >/dev/null
"$bin/container" image load --input "$work/images-oci.tar" >/dev/null
"$bin/keelbridge" >"$work/keelbridge.log" 2>&1 &
server=$!
sock=$HOME/.keelbridge/container.sock
for _ in $(seq 1 600); do [[ -S $sock ]] && break; sleep 0.1; done
sleep 1

mkdir -p "$work/dk"
/usr/sbin/dockerd --host "unix://$work/dk/docker.sock" --data-root "$work/dk/root" --exec-root "$work/dk/exec" \
  --pidfile "$work/dk/dockerd.pid" --iptables=false --bridge=none >"$work/dk/dockerd.log" 2>&1 &
for _ in $(seq 1 600); do [[ -S $work/dk/docker.sock ]] && DOCKER_HOST=unix://$work/dk/docker.sock "$docker" version >/dev/null 2>&1 && break; sleep 0.1; done
DOCKER_HOST=unix://$work/dk/docker.sock "$docker" load -i "$work/images-save.tar" >/dev/null


median() {  # median wall time in ms of RUNS runs of a command
  local times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}
cli() { DOCKER_HOST=$1 "$docker" images; }
# The server's own time: curl's total for the request, without the start of a process.
api_median() {
  for _ in $(seq 1 "$runs"); do
    curl -s -o /dev/null -w '%{time_total}\n' --unix-socket "$1" http://localhost/images/json
  done | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]*1000}'
}
report() {  # label keelbridge-ms dockerd-ms
  echo "$1: keelbridge $2 ms, dockerd $3 ms, dockerd/keelbridge $(awk -v a="$3" -v b="$2" 'BEGIN {printf "%.2f", a/b}')x"
}
rows() { DOCKER_HOST=$1 "$docker" images -q | wc -l; }
echo "images listed: keelbridge $(rows "unix://$sock"), dockerd $(rows "unix://$work/dk/docker.sock")"
report "docker images, median of $runs" "$(median cli "unix://$sock")" "$(median cli "unix://$work/dk/docker.sock")"
report "GET /images/json, median of $runs" "$(api_median "$sock")" "$(api_median "$work/dk/docker.sock")"
