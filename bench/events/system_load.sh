#!/usr/bin/env bash
# Request rate of /version and /_ping against a keelbridge on the host-service stand-in, with
# kb-load at 1 and 32 connections. usage: bench/events/system_load.sh BIN_DIR [SECONDS]
set -euo pipefail
bin=$(cd "$1" && pwd)
seconds=${2:-5}
home=$(mktemp -d /tmp/kbXXXX)
export HOME=$home
cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  "$bin/container" system stop >/dev/null 2>&1 || true
  rm -rf "$home"
}
trap cleanup EXIT
"$bin/container" system start --enable-kernel-install >/dev/null
"$bin/keelbridge" >"$home/keelbridge.log" 2>&1 &
server=$!
sock=$home/.keelbridge/container.sock
for _ in $(seq 1 600); do [[ -S $sock ]] && break; sleep 0.1; done
sleep 1
for path in /version /_ping; do
  for connections in 1 32; do
    printf '%-9s %2s connections: ' "$path" "$connections"
    "$bin/kb-load" --socket "$sock" --path "$path" --connections "$connections" \
      --requests 2000000 --duration "$seconds" | tr '\n' ' '
    echo
  done
done
