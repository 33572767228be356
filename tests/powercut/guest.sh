#!/usr/bin/env bash
# The guest's half of the power-cut check (run.sh boots the guest twice with it). The kernel
# parameter kbpc=PHASE:FS:CUT says which boot this is. keelbridge's HOME is the data disk
# (/dev/vdc, mounted at /pc), so the stand-in's data directory lies on FS.
#   boot 1: runs the workload, writes each acknowledgement to the record disk (/dev/vdd, raw,
#           written through with O_DIRECT|O_DSYNC, so it outlives the cut) and cuts the power
#           with sysrq b: CUT=after a few seconds after the last command, CUT=during while a
#           load runs, CUT=build while the builder writes a build's result.
#   boot 2: starts keelbridge on the same data disk and checks every acknowledgement, printing
#           "ROW <name> PASS|FAIL <why>" lines.
set -uo pipefail
PHASE= FS= CUT=
for word in $(cat /proc/cmdline); do
  case $word in kbpc=*) IFS=: read -r PHASE FS CUT <<<"${word#kbpc=}" ;; esac
done
[ -n "$PHASE" ] || { echo "no kbpc= on the kernel command line"; exit 1; }
echo "powercut boot $PHASE: $FS, cut $CUT, kernel $(uname -r)"

IMAGES=/kb/tests/powercut/images
VERIFY=/kb/tests/powercut/verify_save.py
REC_DEV=/dev/vdd
export HOME=/pc DOCKER_HOST=unix:///pc/.keelbridge/container.sock
DATA="$HOME/Library/Application Support/com.apple.container"
mkdir -p /pc
mount /dev/vdc /pc || { echo "ROW harness FAIL cannot mount the data disk"; exit 1; }
echo "data disk: $(findmnt -no FSTYPE,OPTIONS /pc)"

start_keelbridge() {
  keelbridge >>"/out/keelbridge-$PHASE.log" 2>&1 &
  KEELBRIDGE=$!
  for _ in $(seq 1 600); do [ -S "$HOME/.keelbridge/container.sock" ] && docker version >/dev/null 2>&1 && break; sleep 1; done
  docker version >/dev/null 2>&1 || { echo "ROW harness FAIL keelbridge did not start"; tail -20 "/out/keelbridge-$PHASE.log"; exit 1; }
}

# The contexts boot 1 builds, made alike from their name and token in both boots: boot 2 builds
# each again (its cache entries, written just before the cut, must be whole or not be hits).
make_context() { # NAME TOKEN DIR
  mkdir -p "$3"
  case $1 in
    built) printf 'FROM kbtest/base:1\nCOPY token.txt /token.txt\nRUN cp /token.txt /built.txt\n'
      echo "$2" >"$3/token.txt" ;;
    last) printf 'FROM kbtest/base:1\nCOPY b1.txt /b1.txt\nRUN cat /b1.txt /b1.txt >/b2.txt\n'
      echo "$2" >"$3/b1.txt" ;;
    cut) printf 'FROM kbtest/base:1\nRUN head -c 33554432 /dev/urandom >/cut.bin\n' ;;
  esac >"$3/Dockerfile"
}

variant_of() { local v=${1#docker.io/}; v=${v#kbtest/}; echo "${v%%:*}"; }

# ---- boot 1 ----------------------------------------------------------------------------------

# One line of the record, appended and written through to the raw record disk.
ack() {
  echo "$*" >>/run/pc.rec
  dd if=/run/pc.rec of="$REC_DEV" bs=4096 conv=sync,notrunc oflag=direct,dsync status=none
  echo "ACK $*"
}

image_id() { docker image inspect --format '{{.Id}}' "$1" 2>/dev/null; }

# docker with a bounded time; a failure is a harness fault (callers in $(...) add `|| exit 1`)
must() {
  local out
  if ! out=$(timeout 600 docker "$@" 2>&1); then
    echo "ROW harness FAIL docker $*: $out" >&2
    exit 1
  fi
  printf '%s' "$out"
}

load_ack() { # ROW NAME
  must load -i "$IMAGES/$2.tar" >/dev/null || exit 1
  ack image "$1" "docker.io/kbtest/$2:1" "$(image_id "kbtest/$2:1")" "$2"
}

# A build of its own context acknowledged within a second of the cut.
last_build() {
  local token
  token=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
  make_context last "$token" /run/ctx-last
  local out
  out=$(DOCKER_BUILDKIT=0 timeout 600 docker build -q -t kbtest/last:1 /run/ctx-last 2>&1) ||
    { echo "ROW harness FAIL docker build: $out"; exit 1; }
  ack context rebuild-last last "$token"
}

cut_power() {
  ack cut
  echo "cutting power"
  echo b >/proc/sysrq-trigger
  sleep 60
}

# A container that writes random data to FILE once, syncs it (SYNC), then stays up; HOW says
# whether boot 2 also reads FILE with docker cp of the stopped container.
synced_container() { # ROW NAME FILE SYNC HOW [RUN OPTIONS...]
  local row=$1 name=$2 file=$3 sync=$4 how=$5 id sum
  shift 5
  id=$(must run -d --name "$name" "$@" kbtest/base:1 sh -c \
    "[ -e $file ] || { head -c 1048576 /dev/urandom >$file; $sync; }; echo \"synced \$(sha256sum $file)\"; exec sleep 100000") || exit 1
  for _ in $(seq 1 120); do docker logs "$name" 2>/dev/null | grep -q '^synced ' && break; sleep 1; done
  sum=$(docker logs "$name" 2>/dev/null | awk '/^synced /{print $2; exit}')
  [ -n "$sum" ] || { echo "ROW harness FAIL $name never synced"; exit 1; }
  ack container "$row" "$name" "$id"
  ack file "$row" "$name" "$file" "$sum" "$how"
}

workload() {
  # Loaded and synced before the workload: the workload's writes must not take these with them.
  load_ack baseline base
  load_ack baseline gone
  sync
  local t0=$SECONDS

  # First the container and the volume: their sync is the whole machine's, and must not make the
  # later commands durable by chance.
  synced_container run pcrun /data.bin sync cp
  must volume create pcvol >/dev/null || exit 1
  synced_container volume pcvolc /v/data.bin "sync /v/data.bin" in -v pcvol:/v

  for name in l1 l2 l3; do load_ack load "$name"; done

  must tag kbtest/base:1 kbtest/tagged:1 >/dev/null || exit 1
  ack image tag docker.io/kbtest/tagged:1 "$(image_id kbtest/base:1)" base
  must tag kbtest/l1:1 kbtest/l1:again >/dev/null || exit 1
  ack image tag docker.io/kbtest/l1:again "$(image_id kbtest/l1:1)" l1

  must rmi kbtest/gone:1 >/dev/null || exit 1
  ack removed rmi docker.io/kbtest/gone:1

  local ctx=/run/ctx token
  token=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
  make_context built "$token" $ctx
  # The builder's first start can outlast its reachability wait under emulation: a few tries.
  local attempt out
  for attempt in 1 2 3; do
    out=$(DOCKER_BUILDKIT=0 timeout 900 docker build -t kbtest/built:1 $ctx 2>&1) && break
    echo "build attempt $attempt failed: $(tail -1 <<<"$out")"
    [ "$attempt" = 3 ] && { echo "ROW harness FAIL docker build: $out"; exit 1; }
  done
  ack image build docker.io/kbtest/built:1 "$(image_id kbtest/built:1)" base
  ack content build docker.io/kbtest/built:1 /built.txt "$token"
  ack rebuild rebuild docker.io/kbtest/base:1
  ack context rebuild-built built "$token"
  echo "workload took $((SECONDS - t0)) s"
}

# Data fsynced in the running container's root (ext4 with fast commit), the cut soon after.
fast_commit() {
  local sum
  sum=$(must exec pcrun sh -c 'head -c 262144 /dev/urandom >/fc.bin && sync /fc.bin && sha256sum /fc.bin') || exit 1
  sum=${sum%% *}
  ack file fast-commit pcrun /fc.bin "$sum" cp
}

if [ "$PHASE" = 1 ]; then
  start_keelbridge
  : >/run/pc.rec
  dd if=/dev/zero of="$REC_DEV" bs=1M count=1 oflag=direct,dsync status=none
  workload
  if [ "$CUT" = during ]; then
    fast_commit
    ack inflight during docker.io/kbtest/big:1
    timeout 600 docker load -i "$IMAGES/big.tar" >/run/big.out 2>&1 &
    load=$!
    sleep "${POWERCUT_DURING_DELAY:-3}"
    if kill -0 $load 2>/dev/null; then echo "the load still runs at the cut"
    elif wait $load; then ack image during docker.io/kbtest/big:1 "$(image_id kbtest/big:1)" big
    else echo "the load failed before the cut: $(cat /run/big.out)"
    fi
  elif [ "$CUT" = build ]; then
    # The cut comes while the builder writes a build's result (its archive beside the share's
    # build folder) and its records.
    make_context cut - /run/ctx-cut
    ack context rebuild-cut cut -
    DOCKER_BUILDKIT=0 timeout 900 docker build --no-cache -t kbtest/cut:1 /run/ctx-cut >/run/cut.out 2>&1 &
    build=$!
    writing() { compgen -G "$DATA/builder/*/out.tar.tmp-*" >/dev/null; }
    for _ in $(seq 1 9000); do writing && break; kill -0 $build 2>/dev/null || break; sleep 0.1; done
    if writing; then echo "the build's result is being written at the cut"
    else echo "the build ended before the cut: $(tail -1 /run/cut.out)"
    fi
  else
    sleep 5
    fast_commit
    last_build
  fi
  cut_power
  exit 1
fi

# ---- boot 2 ----------------------------------------------------------------------------------

dd if="$REC_DEV" bs=1M count=1 status=none | tr -d '\0' >/run/pc.rec
grep -qx cut /run/pc.rec || { echo "ROW harness FAIL boot 1 did not reach the cut"; cat /run/pc.rec; exit 1; }

# What the cut left in the store.
refs="$DATA/content/references.json"
echo "DIAG references.json: $(stat -c %s "$refs" 2>/dev/null || echo missing) bytes;" \
  "empty files: $(find "$DATA/content" "$DATA/snapshots" -type f -empty 2>/dev/null | wc -l) of" \
  "$(find "$DATA/content" "$DATA/snapshots" -type f 2>/dev/null | wc -l) under content/ and snapshots/;" \
  "zero-filled files: $(find "$DATA/content" "$DATA/snapshots" -type f -size -4M -exec sh -c '[ -s "$1" ] && ! tr -d "\\0" <"$1" | grep -q .' _ {} \; -print 2>/dev/null | wc -l)"
(cd "$DATA" 2>/dev/null && find content snapshots -type f -empty | head -8 | sed 's/^/DIAG   empty: /')
start_keelbridge
echo "DIAG images listed after the start: $(docker images -q | wc -l)"
docker images 2>&1 | sed 's/^/DIAG   /'

FILES=()
declare -A FAULTS ROWS_SEEN VERIFIED REMOVED STARTED
# An image acknowledged as removed later on is checked as removed only.
while read -r kind _ a _; do [ "$kind" = removed ] && REMOVED[$a]=1; done </run/pc.rec
oneline() { tr -s '\n' ' ' | cut -c1-200; }
ROWS=()
fault() { # ROW WHY
  FAULTS[$1]+="${FAULTS[$1]:+; }$2"
}
row() { [ -n "${ROWS_SEEN[$1]:-}" ] || { ROWS_SEEN[$1]=1; ROWS+=("$1"); }; }

# Every layer of REF is there and whole (docker save re-reads each blob), and its content is VARIANT's.
check_image() { # ROW REF VARIANT
  local out
  if [ -n "${VERIFIED[$2]:-}" ]; then out=${VERIFIED[$2]}
  else
    out=$(timeout 300 docker save "$2" 2>/dev/null | python3 "$VERIFY" 2>&1) || out="BAD $out"
    VERIFIED[$2]=$out
  fi
  case $out in
    BAD*) fault "$1" "$2: saved layers broken (${out#BAD })" ;;
    *) [ -z "$3" ] || [ "$out" = "$3" ] || fault "$1" "$2: content of $out, not $3" ;;
  esac
}

# A container's file read out of its root (the container is stopped after the cut).
container_sum() { timeout 300 docker cp "$1:$2" - 2>/dev/null | tar -xO 2>/dev/null | sha256sum | awk '{print $1}'; }

while read -r kind rowname a b c d _; do
  case $kind in
    image)
      row "$rowname"
      [ -z "${REMOVED[$a]:-}" ] || continue
      got=$(image_id "$a")
      if [ -z "$got" ]; then fault "$rowname" "$a: missing"
      elif [ "$got" != "$b" ]; then fault "$rowname" "$a: id $got, not $b"
      else check_image "$rowname" "$a" "$c"
        timeout 300 docker run --rm "$a" cat /pc-variant 2>&1 | grep -qx "$c" || fault "$rowname" "$a: does not run"
      fi ;;
    content)
      row "$rowname"
      [ -n "$(image_id "$a")" ] || continue
      got=$(timeout 300 docker run --rm "$a" cat "$b" 2>&1)
      [ "$got" = "$c" ] || fault "$rowname" "$a: $b reads '$got', not '$c'" ;;
    removed)
      row "$rowname"
      if [ -n "$(image_id "$a")" ]; then
        check_image "$rowname" "$a" "$(variant_of "$a")"
        whole=whole; [ -z "${FAULTS[$rowname]:-}" ] || whole="half-made"
        fault "$rowname" "$a: removed but back ($whole)"
      fi ;;
    container)
      row "$rowname"
      got=$(docker inspect --format '{{.Id}}' "$a" 2>/dev/null)
      [ "$got" = "$b" ] || fault "$rowname" "container $a: ${got:-missing}, not $b" ;;
    file)
      # read out of the stopped container first, then (below) in the started one
      row "$rowname"
      if [ "$d" = cp ]; then
        row cp-stopped
        got=$(container_sum "$a" "$b")
        [ "$got" = "$c" ] || fault cp-stopped "$a:$b: sha256 $got, not $c"
      fi
      FILES+=("$rowname $a $b $c") ;;
    rebuild)
      # The builder builds after the cut, on the base, and what it builds runs.
      row "$rowname"
      mkdir -p /run/ctx-after
      token=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
      printf 'FROM %s\nRUN echo %s >/after.txt\n' "$a" "$token" >/run/ctx-after/Dockerfile
      if ! out=$(DOCKER_BUILDKIT=0 timeout 900 docker build -t kbtest/after:1 /run/ctx-after 2>&1); then
        fault "$rowname" "no build after the cut: $(tail -2 <<<"$out" | oneline)"
      else
        got=$(timeout 300 docker run --rm kbtest/after:1 cat /after.txt 2>&1)
        [ "$got" = "$token" ] || fault "$rowname" "the image built after the cut reads '$got', not '$token'"
      fi ;;
    context)
      # A context built in boot 1 builds again from the same files, and what it builds is right.
      row "$rowname"
      dir=/run/rebuild-$a
      make_context "$a" "$b" "$dir"
      if ! out=$(DOCKER_BUILDKIT=0 timeout 900 docker build -t "kbtest/rebuilt-$a:1" "$dir" 2>&1); then
        fault "$rowname" "the context $a does not build again: $(tail -2 <<<"$out" | oneline)"
      else
        case $a in
          built) want=$b; got=$(timeout 300 docker run --rm "kbtest/rebuilt-$a:1" cat /built.txt 2>&1) ;;
          last) want=$(printf '%s\n%s' "$b" "$b"); got=$(timeout 300 docker run --rm "kbtest/rebuilt-$a:1" cat /b2.txt 2>&1) ;;
          *) want=32; got=$(timeout 300 docker run --rm "kbtest/rebuilt-$a:1" sh -c 'echo $(($(wc -c </cut.bin) >> 20))' 2>&1) ;;
        esac
        [ "$got" = "$want" ] || fault "$rowname" "the context $a built again reads '$got', not '$want'"
      fi ;;
    inflight)
      # Loaded at the cut: absent, or there and whole.
      row "$rowname"
      if [ -n "$(image_id "$a")" ]; then
        check_image "$rowname" "$a" "$(variant_of "$a")"
        timeout 300 docker run --rm "$a" cat /pc-variant 2>&1 | grep -qx "$(variant_of "$a")" || fault "$rowname" "$a: listed but does not run"
        echo "NOTE $a: there after the cut"
      else echo "NOTE $a: absent after the cut"
      fi ;;
  esac
done </run/pc.rec

# The synced files in the started container, over the root the kernel mounted (its journal replayed).
for file in "${FILES[@]}"; do
  read -r rowname a b c <<<"$file"
  [ -n "${STARTED[$a]:-}" ] || { STARTED[$a]=$(timeout 300 docker start "$a" 2>&1 | oneline); }
  got=$(timeout 300 docker exec "$a" sha256sum "$b" 2>&1)
  [ "$got" != "${got#*is not running}" ] && got="start: ${STARTED[$a]}"
  [ "${got%% *}" = "$c" ] || fault "$rowname" "$a:$b: not $c: $(oneline <<<"$got")"
done

# No name lost a blob it needs, the acknowledged or any other.
row blobs
for ref in $(docker images --format '{{.Repository}}:{{.Tag}}' | grep -v '<none>'); do
  check_image blobs "$ref" ""
done

row hostd.log
if grep -n "ignoring unreadable" "$DATA/hostd.log" >/run/unreadable 2>/dev/null; then
  fault hostd.log "$(cut -c1-220 /run/unreadable | head -4 | tr '\n' ' ')"
fi

cp "$DATA/hostd.log" /out/hostd.log 2>/dev/null
kill "$KEELBRIDGE" 2>/dev/null
failed=0
for r in "${ROWS[@]}"; do
  if [ -n "${FAULTS[$r]:-}" ]; then echo "ROW $r FAIL ${FAULTS[$r]}"; failed=1; else echo "ROW $r PASS"; fi
done
exit $failed
