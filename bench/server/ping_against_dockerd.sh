#!/usr/bin/env bash
# Request rate and latency of keelbridge (on the host-service stand-in) against a private Docker
# Engine, in one run, with kb-load at 1 and 32 connections, for /_ping, a path that answers 404
# and /version: small answers, so any fixed cost per request shows.
#   usage: bench/server/ping_against_dockerd.sh BIN_DIR [SECONDS]
# BIN_DIR holds keelbridge, container, hostd and kb-load (KB_LOAD overrides the last); KB_PATHS
# (space separated) replaces the paths. Skips with a message when /usr/sbin/dockerd is missing.
set -euo pipefail
bin=$(cd "$1" && pwd)
seconds=${2:-5}
load=${KB_LOAD:-$bin/kb-load}
if [[ ! -x /usr/sbin/dockerd ]]; then
  echo "skipped: /usr/sbin/dockerd is missing (Debian's docker.io provides it)"
  exit 0
fi
home=$(mktemp -d /tmp/kbpXXXX)
dk=$(mktemp -d /tmp/dkXXXX)
cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [[ -f $dk/dockerd.pid ]] && kill "$(cat "$dk/dockerd.pid")" 2>/dev/null
  for _ in $(seq 1 100); do [[ -f $dk/dockerd.pid ]] || break; sleep 0.1; done
  HOME=$home "$bin/container" system stop >/dev/null 2>&1 || true
  rm -rf "$home" "$dk"
}
trap cleanup EXIT

/usr/sbin/dockerd --host "unix://$dk/docker.sock" --data-root "$dk/root" --exec-root "$dk/exec" \
  --pidfile "$dk/dockerd.pid" --iptables=false --bridge=none >"$dk/dockerd.log" 2>&1 &
HOME=$home "$bin/container" system start --enable-kernel-install >/dev/null
HOME=$home "$bin/keelbridge" >"$home/keelbridge.log" 2>&1 &
server=$!
kb=$home/.keelbridge/container.sock
for _ in $(seq 1 600); do [[ -S $kb && -S $dk/docker.sock ]] && break; sleep 0.1; done
sleep 1

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
rate() { "$load" --socket "$1" --path "$3" --connections "$2" --requests 50000000 --duration "$seconds"; }
for path in ${KB_PATHS:-/_ping /v1.51/no/such/route /version}; do
  for connections in 1 32; do
    k=$(rate "$kb" "$connections" "$path")
    d=$(rate "$dk/docker.sock" "$connections" "$path")
    kr=$(sed -n 's/^requests\/s //p' <<<"$k")
    dr=$(sed -n 's/^requests\/s //p' <<<"$d")
    echo "$path, $connections connections"
    echo "  keelbridge: $kr requests/s; $(grep '^latency' <<<"$k"); $(grep '^status' <<<"$k" | tr '\n' ' ')"
    echo "  dockerd:    $dr requests/s; $(grep '^latency' <<<"$d"); $(grep '^status' <<<"$d" | tr '\n' ' ')"
    awk -v k="$kr" -v d="$dr" 'BEGIN { printf "  ratio keelbridge/dockerd: %.2f\n", k / d }'
  done
done
