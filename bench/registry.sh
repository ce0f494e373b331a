#!/usr/bin/env bash
# An image in a registry: pushed to a docker-registry of this run (127.0.0.1,
# filesystem storage in a temporary folder), then mounted straight from it.
# Prints:
#   - the push (seconds, blobs);
#   - seconds from `pelorin mount REF` to the first byte of one small file,
#     and the bytes the registry sent for that (goal: the image file, the
#     data files' headers and footers, the metadata on the way and that
#     file's chunk, nothing more: no data file index);
#   - a full tar through the lazy mount (empty chunk cache) against the local
#     mount of the same image, both cold (goal: ratio <= 2);
#   - a second push of the image with one file more (goal: one data blob and
#     the image file uploaded);
#   - a push and a pull interrupted (SIGINT) half-way through the data file,
#     then run again: bytes sent again over bytes missing (goal <= 1.1).
#
#   sudo bench/registry.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
registry=$(command -v docker-registry || echo /usr/bin/docker-registry)
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
[ -x "$registry" ] || { echo "docker-registry is not installed (scripts/install-deps.sh)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (drops caches, mounts)" >&2; exit 2; }

work=$(mktemp -d /tmp/registry-bench.XXXXXX)
export ZARNFS_MOUNT_ROOT=$work/mounts
volumes=()
registry_pid=""
cleanup() {
  for v in "${volumes[@]}"; do "$pelorin" unmount "$v" >/dev/null 2>&1 || true; done
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# Bytes the registry sent for blob GETs so far (its access log).
sent() { awk '$0 ~ /"GET \/v2\/[^ ]*\/blobs\// { for (i = 1; i < NF; i++) if ($i ~ /^HTTP\//) { n += $(i + 2); break } } END { print n + 0 }' "$work/registry.log"; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/config.yml" <<CONFIG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/storage
http:
  addr: 127.0.0.1:$port
CONFIG
"$registry" serve "$work/config.yml" > "$work/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/v2/')" 2>/dev/null && break; sleep 0.05; done
ref=127.0.0.1:$port/bench/tree

echo "== image of $tree"
mkdir -p "$work/images"
/usr/bin/time -f "image written in %es" "$pelorin" create -q "$work/images/tree.zarn" "$tree"
du -sh "$work/images"

echo "== push"
start=$(now)
"$pelorin" push -q "$work/images/tree.zarn" "$ref:v1" --cache-dir "$work/push-cache" --plain-http
echo "push: $(seconds "$start" "$(now)") s"

# A small file near the end of the walk, so a mount cannot have it by luck.
small=$(cd "$tree" && find . -type f -size -8k -size +0 | sort | tail -1)
small_size=$(stat -c %s "$tree/$small")
image_size=$(stat -c %s "$work/images/tree.zarn")

echo "== first byte of $small ($small_size bytes) through a lazy mount"
drop_caches
before=$(sent)
start=$(now)
read -r guid dir < <("$pelorin" mount "$ref:v1" --cache-dir "$work/cache1" --plain-http)
volumes+=("$guid")
head -c 1 "$dir/$small" >/dev/null
first=$(seconds "$start" "$(now)")
cat "$dir/$small" >/dev/null
fetched=$(( $(sent) - before ))
echo "mount to first byte: $first s"
echo "bytes sent by the registry: $fetched (image file $image_size + metadata and that file's $small_size bytes)"
"$pelorin" unmount "$guid"; volumes=()

echo "== full tar, cold"
read -r guid dir < <("$pelorin" mount "$ref:v1" --cache-dir "$work/cache2" --cache-size 100000000000 --plain-http)
volumes+=("$guid")
drop_caches
start=$(now)
tar -C "$dir" -cf - . | wc -c > "$work/bytes"
lazy=$(seconds "$start" "$(now)")
echo "lazy mount: $lazy s, $(cat "$work/bytes") bytes of tar"
read -r local_guid local_dir < <("$pelorin" mount "$work/images/tree.zarn")
volumes+=("$local_guid")
drop_caches
start=$(now)
tar -C "$local_dir" -cf - . | wc -c > "$work/bytes"
local=$(seconds "$start" "$(now)")
echo "local mount: $local s, $(cat "$work/bytes") bytes of tar"
awk -v a="$lazy" -v b="$local" 'BEGIN { printf "ratio lazy / local: %.2f (goal <= 1.2)\n", a / b }'
for v in "${volumes[@]}"; do "$pelorin" unmount "$v"; done; volumes=()

echo "== second push, one file more"
cp "$work/images/tree.zarn" "$work/images/tree2.zarn"
mkdir -p "$work/extra"
echo "one file more, $(date)" > "$work/extra/added.txt"
"$pelorin" create -q "$work/images/tree2.zarn" "$work/extra" --image-root added
start=$(now)
"$pelorin" push "$work/images/tree2.zarn" "$ref:v2" --cache-dir "$work/push-cache" --plain-http
echo "second push: $(seconds "$start" "$(now)") s (goal: 2 blobs uploaded: the new data file and the image file)"

# The largest data file of the image: the one an interruption cuts.
data_size=$(stat -c %s "$work"/images/zarnfs.data/*.zpk | sort -n | tail -1)
field() { python3 -c "import json, sys; print(json.loads(sys.stdin.read())['$1'])"; }
# The image file and the data files it uses (a push that finds them all).
total=$("$pelorin" push -q --json "$work/images/tree.zarn" "$ref:v1" --cache-dir "$work/push-cache" --plain-http | field image_bytes)
# Waits until the size of what `$1` names (a glob) reaches $2 bytes.
wait_size() {
  for _ in $(seq 2000); do
    local n
    n=$(stat -c %s $1 2>/dev/null | sort -n | tail -1)
    [ -n "$n" ] && [ "$n" -ge "$2" ] && return 0
    sleep 0.01
  done
  return 1
}

echo "== push interrupted half-way, then run again"
"$pelorin" push -q "$work/images/tree.zarn" "$ref-resumed:v1" --cache-dir "$work/resume-cache" --plain-http > /dev/null &
push_pid=$!
uploads="$work/storage/docker/registry/v2/repositories/bench/tree-resumed/_uploads/*/data"
wait_size "$uploads" $(( data_size / 2 )) || echo "the push never got half-way"
kill -INT "$push_pid"; wait "$push_pid" || true
held=$(stat -c %s $uploads 2>/dev/null | paste -sd+ | bc)
held=${held:-0}
report=$("$pelorin" push -q --json "$work/images/tree.zarn" "$ref-resumed:v1" --cache-dir "$work/resume-cache" --plain-http)
again=$(echo "$report" | field bytes_uploaded)
missing=$(( total - held ))
echo "registry held $held bytes; missing $missing; sent again $again"
awk -v a="$again" -v b="$missing" 'BEGIN { printf "resumed push: bytes sent again / bytes missing: %.3f (goal <= 1.1)\n", a / b }'

echo "== pull interrupted half-way, then run again"
pulled=$work/pulled
"$pelorin" pull -q "$ref:v1" "$pulled" --plain-http > /dev/null &
pull_pid=$!
wait_size "$pulled/zarnfs.data/*.zarn-partial" $(( data_size / 2 )) || echo "the pull never got half-way"
kill -INT "$pull_pid"; wait "$pull_pid" || true
kept=$(stat -c %s "$pulled"/zarnfs.data/*.zarn-partial 2>/dev/null | paste -sd+ | bc)
kept=${kept:-0}
before=$(sent)
"$pelorin" pull -q "$ref:v1" "$pulled" --plain-http > /dev/null
again=$(( $(sent) - before ))
missing=$(( total - kept ))
echo "pull kept $kept bytes; missing $missing; the registry sent $again"
awk -v a="$again" -v b="$missing" 'BEGIN { printf "resumed pull: bytes sent again / bytes missing: %.3f (goal <= 1.1)\n", a / b }'
"$pelorin" verify "$pulled/tree.zarn" > /dev/null && echo "pulled image verified"
