#!/usr/bin/env bash
# Commands of one image folder run beside each other with the real `pelorin`
# command, N times each, counting what the races broke. Not part of ctest: it
# runs for minutes and its outcome on old code depends on timing; the store's
# tests hold the same cases at fixed points.
#
#   gc beside a build   build x, delete x, build y from the same tree, and
#                       `pelorin gc` 0-80 ms after y started
#   gc beside a hole    build x, extend it so that one of its files changes,
#                       build y from the old tree, gc 0-80 ms after y started
#   gc beside a pull    pull an image into an empty folder with gc run again
#                       and again until the pull ends (only with
#                       docker-registry installed)
#   two extensions      two loops of `pelorin create s.img TREE --image-root
#                       pN/rM`, M = 1..5, side by side
#
# A damaged image is one a command committed that `pelorin verify` refuses; a
# lost addition is a root of the loops that the final image does not hold.
# Any command that fails is counted too: none may fail for a race.
#
#   tests/zarnfs/races.sh [N] [BUILD-DIR]     (defaults: 100, build/linux)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-100}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }

work=$(mktemp -d /tmp/pelorin-races.XXXXXX)
registry_pid=""
cleanup() {
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Random files: equal content in two trees is shared by the builds.
random_file() { head -c "$2" /dev/urandom > "$1"; }
make_tree() {  # make_tree DIR FILES BYTES
  mkdir -p "$1"
  for i in $(seq "$3"); do random_file "$1/f$i" "$2"; done
}
make_tree "$work/tree/keep" $((1 << 20)) 4
make_tree "$work/tree/change" $((1 << 20)) 60
cp -a "$work/tree" "$work/tree2"
make_tree "$work/tree2/change" $((1 << 20)) 60
make_tree "$work/small" 4096 8

pause_up_to_80ms() { sleep "0.0$(printf '%02d' $((RANDOM % 81)))"; }

# Prints "damaged" when the image is there and does not verify.
check_image() {
  [ -e "$1" ] || return 0
  "$pelorin" verify "$1" >/dev/null 2>&1 || echo damaged
}

# The first failure of each race is shown, the others only counted.
shown=""
show_once() {  # show_once LOG
  [ -n "$shown" ] && return
  shown=yes
  sed 's/^/    /' "$1" | head -n 5
}

report() {  # report NAME RUNS FAILED DAMAGED [LOST]
  printf '%-18s runs %d, commands failed %d, damaged images %d' "$1" "$2" "$3" "$4"
  [ $# -gt 4 ] && printf ', lost additions %d' "$5"
  printf '\n'
  shown=""
}

# A build of y beside gc, after `prepare DIR` has filled the folder.
gc_beside_build() {  # gc_beside_build NAME PREPARE
  local failed=0 damaged=0
  for run in $(seq "$runs"); do
    local d=$work/run-$run
    rm -rf "$d"; mkdir -p "$d"
    "$2" "$d" || { failed=$((failed + 1)); continue; }
    "$pelorin" create -q "$d/y.img" "$work/tree" > "$d/y.log" 2>&1 &
    local y=$!
    pause_up_to_80ms
    "$pelorin" gc "$d" > "$d/gc.log" 2>&1 || { failed=$((failed + 1)); show_once "$d/gc.log"; }
    wait "$y" || { failed=$((failed + 1)); show_once "$d/y.log"; }
    [ -n "$(check_image "$d/y.img")" ] && damaged=$((damaged + 1))
    rm -rf "$d"
  done
  report "$1" "$runs" "$failed" "$damaged"
}

orphaned_data() {
  "$pelorin" create -q "$1/x.img" "$work/tree" && rm "$1/x.img"
}
released_chunks() {
  "$pelorin" create -q "$1/x.img" "$work/tree" && "$pelorin" create -q "$1/x.img" "$work/tree2"
}

gc_beside_pull() {
  local registry
  registry=$(command -v docker-registry || echo /usr/bin/docker-registry)
  if [ ! -x "$registry" ] || ! command -v curl >/dev/null; then
    echo "gc beside a pull   skipped: docker-registry is not installed"
    return
  fi
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:%s\n' \
    "$work/storage" "$port" > "$work/registry.yml"
  "$registry" serve "$work/registry.yml" > "$work/registry.log" 2>&1 &
  registry_pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v2/" >/dev/null && break; sleep 0.05; done
  local ref=127.0.0.1:$port/races/tree
  mkdir -p "$work/pushed"
  "$pelorin" create -q "$work/pushed/tree.img" "$work/tree" &&
    "$pelorin" push "$work/pushed/tree.img" "$ref" --cache-dir "$work/push-cache" > /dev/null ||
    { echo "gc beside a pull   could not push the image"; return; }
  local failed=0 damaged=0
  for run in $(seq "$runs"); do
    local d=$work/pull-$run
    rm -rf "$d"; mkdir -p "$d"
    "$pelorin" pull "$ref" "$d" > "$d/pull.log" 2>&1 &
    local pull=$!
    while kill -0 "$pull" 2>/dev/null; do
      # gc refuses a folder that holds no zarnfs.data yet ("not a folder of
      # images"): the race starts once the pull has made it.
      if [ ! -d "$d/zarnfs.data" ]; then sleep 0.005; continue; fi
      "$pelorin" gc "$d" > "$d/gc.log" 2>&1 || { failed=$((failed + 1)); show_once "$d/gc.log"; }
    done
    wait "$pull" || { failed=$((failed + 1)); show_once "$d/pull.log"; }
    [ -n "$(check_image "$d/tree.img")" ] && damaged=$((damaged + 1))
    rm -rf "$d"
  done
  report "gc beside a pull" "$runs" "$failed" "$damaged"
  kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
  registry_pid=""
}

two_extensions() {
  local failed=0 damaged=0 lost=0
  for run in $(seq "$runs"); do
    local d=$work/ext-$run
    rm -rf "$d"; mkdir -p "$d"
    for p in 1 2; do
      (
        for m in 1 2 3 4 5; do
          "$pelorin" create -q "$d/s.img" "$work/small" --image-root "p$p/r$m" >> "$d/loop$p.log" 2>&1 ||
            echo "p$p/r$m failed" >> "$d/failures"
        done
      ) &
    done
    wait
    [ -e "$d/failures" ] && { failed=$((failed + $(wc -l < "$d/failures"))); cat "$d/loop"*.log > "$d/loops.log"; show_once "$d/loops.log"; }
    [ -n "$(check_image "$d/s.img")" ] && damaged=$((damaged + 1))
    for p in 1 2; do
      for m in 1 2 3 4 5; do
        "$pelorin" ls "$d/s.img" "p$p/r$m" >/dev/null 2>&1 || lost=$((lost + 1))
      done
    done
    rm -rf "$d"
  done
  report "two extensions" "$runs" "$failed" "$damaged" "$lost"
}

gc_beside_build "gc beside a build" orphaned_data
gc_beside_build "gc beside a hole" released_chunks
gc_beside_pull
two_extensions
