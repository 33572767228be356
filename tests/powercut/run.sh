#!/usr/bin/env bash
# Power-cut check (manual; about 12 minutes for `all` under qemu TCG, two boot pairs at once):
#   bash tests/powercut/run.sh [xfs|ext4|all]        (root; the programs in build/bin)
# Builds the 6.1 guest with the shared guest tool, then for each data-disk file system and each cut
# timing (after: a few seconds after the commands return; during: while a load runs; build: while
# the builder writes a build's result) boots it twice
# with the same data disk: boot 1 runs load, tag, rmi, build, run -d with a synced file, a synced
# volume write and an fsync in a container's root (fast commit), records what was acknowledged on a
# raw record disk and cuts the power (sysrq b); boot 2 checks that all of it is there, that nothing
# removed came back, that no name lost a blob, that the builder builds and that every context
# built in boot 1 (one of them acknowledged a second before the cut) builds again and reads right. Prints one line a row,
# exits 1 on any FAIL.
# Env: POWERCUT_BIN (default build/bin), POWERCUT_WORK (default $TMPDIR/keelbridge-powercut),
#      POWERCUT_JOBS (boot pairs at once, default 2), POWERCUT_CUTS (default "after during build"),
#      GUEST_TOOL (the guest-vm folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
case ${1:-all} in
  xfs | ext4) filesystems=("$1") ;;
  all) filesystems=(xfs ext4) ;;
  *) echo "usage: $0 [xfs|ext4|all]" >&2; exit 2 ;;
esac
bin=${POWERCUT_BIN:-$repo/build/bin}
work=${POWERCUT_WORK:-${TMPDIR:-/tmp}/keelbridge-powercut}
jobs=${POWERCUT_JOBS:-2}
read -ra cuts <<<"${POWERCUT_CUTS:-after during build}"
tool=${GUEST_TOOL:-$repo/../shared/tools/guest-vm}
[ -x "$tool/build-guest.sh" ] || tool=/work/shared/tools/guest-vm
for need in qemu-system-x86_64 mkfs.xfs mkfs.ext4 debugfs; do
  command -v $need >/dev/null || { echo "needs $need (apt-get install qemu-system-x86 xfsprogs e2fsprogs)" >&2; exit 2; }
done
[ -x "$bin/keelbridge" ] || { echo "no $bin/keelbridge: build first" >&2; exit 2; }

# The guest's tests/ with this check's images beside them.
mkdir -p "$work"
rm -rf "$work/stage"; mkdir -p "$work/stage"
cp -r "$repo/tests" "$work/stage/tests"
python3 "$here/make_images.py" "$work/stage/tests/powercut/images" \
  base=docker.io/kbtest/base:1 gone=docker.io/kbtest/gone:1 \
  l1=docker.io/kbtest/l1:1 l2=docker.io/kbtest/l2:1 l3=docker.io/kbtest/l3:1 big=docker.io/kbtest/big:1=24000000
rm -rf "$work/stage/tests/powercut/images"/*/
guest=$work/guest
"$tool/build-guest.sh" "$bin" "$work/stage" "$here/guest.sh" "$guest" >"$work/build-guest.log" 2>&1 ||
  { tail -20 "$work/build-guest.log"; echo "building the guest failed" >&2; exit 1; }

# One boot; the root disk is a throw-away overlay, the other three are kept.
boot() { # DIR PHASE FS CUT
  local d=$1
  rm -f "$d/out.img"; truncate -s 64M "$d/out.img"; mkfs.ext4 -q -F "$d/out.img"
  timeout "${POWERCUT_BOOT_TIMEOUT:-1500}" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -m 3072 -smp 4 \
    -nographic -no-reboot -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 loglevel=4 systemd.unified_cgroup_hierarchy=1 kbpc=$2:$3:$4" \
    -drive file="$guest/disk.img",format=raw,if=virtio,snapshot=on \
    -drive file="$d/out.img",format=raw,if=virtio \
    -drive file="$d/data.img",format=raw,if=virtio \
    -drive file="$d/rec.img",format=raw,if=virtio \
    -nic none -serial mon:stdio >"$d/console-$2.log" 2>&1 </dev/null || true
  rm -rf "$d/out-$2"; mkdir -p "$d/out-$2"
  debugfs -R "rdump / $d/out-$2" "$d/out.img" >/dev/null 2>&1 || true
}

pair() { # FS CUT: prints "FS CUT ROW PASS|FAIL ..." lines into DIR/result
  local fs=$1 cut=$2 d=$work/$1-$2
  rm -rf "$d"; mkdir -p "$d"
  truncate -s 8G "$d/data.img"
  if [ "$fs" = xfs ]; then mkfs.xfs -q -f "$d/data.img"; else mkfs.ext4 -q -F "$d/data.img"; fi
  truncate -s 4M "$d/rec.img"
  local t0=$SECONDS
  boot "$d" 1 "$fs" "$cut"
  if ! tr -d '\0' <"$d/rec.img" | grep -qx cut; then
    { grep -a "ROW harness FAIL" "$d/console-1.log" | head -3 | tr -d '\r' ||
        echo "ROW harness FAIL boot 1 never reached the cut (see $d/console-1.log)"; } | sed "s/^ROW /$fs $cut /" >"$d/result"
    return
  fi
  boot "$d" 2 "$fs" "$cut"
  local log=$d/out-2/run.log
  if grep -q "^ROW " "$log" 2>/dev/null; then
    grep "^ROW " "$log" | sed "s/^ROW /$fs $cut /" >"$d/result"
  else
    echo "$fs $cut harness FAIL boot 2 gave no rows (see $d/console-2.log)" >"$d/result"
  fi
  grep -ah "^DIAG\|^NOTE\|^the load\|^the build\|^workload took" "$d/console-1.log" "$log" 2>/dev/null | tr -d '\r' >"$d/diag" || true
  echo "$fs $cut: two boots in $((SECONDS - t0)) s" >>"$d/diag"
}

pids=()
for fs in "${filesystems[@]}"; do
  for cut in "${cuts[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    pair "$fs" "$cut" &
    pids+=($!)
  done
done
wait "${pids[@]}" || true

status=0
for fs in "${filesystems[@]}"; do
  for cut in "${cuts[@]}"; do
    d=$work/$fs-$cut
    sed 's/^/  /' "$d/diag" 2>/dev/null | grep -v '^  $' || true
    cat "$d/result" 2>/dev/null || echo "$fs $cut harness FAIL no result"
    grep -q " FAIL" "$d/result" 2>/dev/null && status=1
    [ -s "$d/result" ] || status=1
  done
done
exit $status
