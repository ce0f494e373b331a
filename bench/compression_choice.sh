#!/usr/bin/env bash
# The measurements that choose the store's compression levels, chunk limits
# and frame sizes, beside mksquashfs in the same run:
#
#   peers      mksquashfs default (gzip, 128 KiB blocks) and -comp zstd (its
#              level 15): image size, wall and CPU time (median of RUNS), the
#              gzip build also followed by a sync of its image
#   levels     the tree's file data cut by the store's chunker (64 KiB writes,
#              as the writer receives them), new chunks only, compressed in
#              frames on WORKERS workers at every level: stored size, CPU and
#              wall time; the image estimated as that plus its metadata (the
#              metadata of an image of the same tree with every file empty,
#              compressed in 64 KiB blocks at the level, plus 48 bytes a
#              chunk for the chunk and index entries' hashes and the rest of
#              them)
#   limits     the chunker's MIN/AVG/MAX at a few levels
#   frames     the frames that small chunks (tails, small files) share
#   groups     frames of consecutive larger chunks, for the heavy levels
#   insert     chunks and bytes stored again after a 1-byte edit of a 64 MiB
#              random file
#   decode     decompression speed per frame size: what a small read of a
#              small file costs (one frame decompressed)
#
#   bench/compression_choice.sh [TREE...]     (default: /usr/share and a copy
#                                             of part of /usr/lib)
#
# BUILD (build/linux), WORKERS (all cores), RUNS (3), QUICK=1 (the levels
# table only). Wall times are of a machine that others may share: CPU times
# are the steadier figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/linux}
tool=$build/bin/compression_choice
pelorin=$build/bin/pelorin
workers=${WORKERS:-$(nproc)}
runs=${RUNS:-3}
[ -x "$tool" ] && [ -x "$pelorin" ] || { echo "build first: scripts/build.sh linux" >&2; exit 2; }
for command in mksquashfs /usr/bin/time awk; do
  command -v "$command" >/dev/null || { echo "missing $command (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compression-choice.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -eq 0 ]; then
  # Binaries, libraries and Python beside /usr/share's documents and images.
  mkdir -p "$work/usr-lib"
  for part in gcc llvm-14 python3.11; do
    [ -d "/usr/lib/$part" ] && cp -a "/usr/lib/$part" "$work/usr-lib/"
  done
  set -- /usr/share "$work/usr-lib"
fi

K=1024
M=$((1024 * 1024))
default_limits=$((64 * K))/$((256 * K))/$M
default_frame=$((256 * K))

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# One timed pass of a command; prints "wall cpu".
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/log" 2>&1 ||
    { echo "failed: $*" >&2; tail -5 "$work/log" >&2; exit 1; }
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/time"
}

# mksquashfs with ARGS, RUNS times: sets peer_size, peer_wall, peer_cpu.
peer() {
  local tree=$1; shift
  : >"$work/peer"
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/peer.sqsh"
    sync
    timed sh -c 'mksquashfs "$@" && sync "$0"' "$work/peer.sqsh" "$tree" "$work/peer.sqsh" \
      -no-progress -quiet "$@" >>"$work/peer"
  done
  peer_size=$(stat -c %s "$work/peer.sqsh")
  peer_wall=$(cut -d' ' -f1 "$work/peer" | median)
  peer_cpu=$(cut -d' ' -f2 "$work/peer" | median)
}

# The metadata of an image of the tree with every file empty: its data file,
# in 64 KiB blocks compressed at LEVEL...; prints "level bytes" lines.
metadata() {
  local tree=$1; shift
  rm -rf "$work/empty" "$work/meta"
  cp -a --attributes-only "$tree" "$work/empty"
  mkdir -p "$work/meta"
  "$pelorin" create --quiet "$work/meta/meta.zarn" "$work/empty"
  "$tool" blocks "$(ls "$work"/meta/zarnfs.data/*.zpk)" "$@" | awk '{print $1, $3}'
  rm -rf "$work/empty" "$work/meta"
}

# The tool's tree lines, with the image estimate, as table rows:
#   level limits frame group stored-MB image-MB /gzip /zstd cpu wall wall/(gzip+sync)
#   codecs-MiB (zstd's state of all workers at the end)
rows() {
  awk -v gzip="$gzip_size" -v zstd="$zstd_size" -v gzipwall="$gzip_wall" -v metafile="$work/metadata" '
    BEGIN { while ((getline line < metafile) > 0) { split(line, f, " "); meta[f[1]] = f[2] } }
    {
      level = $1; chunks = $11; stored = $13
      m = (level in meta) ? meta[level] : meta["6"]
      image = stored + m + 48 * chunks
      printf "| %d | %s | %d K | %s | %.1f | %.1f | %.3f | %.3f | %.1f | %.2f | %.2f | %.0f |\n",
        level, $2, $3 / 1024, ($4 == 0 ? "-" : sprintf("%d K", $4 / 1024)), stored / 1e6, image / 1e6,
        image / gzip, image / zstd, $15, $16, $16 / gzipwall, $17 / 1048576
    }'
}
header='| level | limits | small frames | groups | stored MB | image MB (est.) | / gzip | / zstd | CPU s | wall s | wall / (gzip + sync) | codecs MiB |
|---|---|---|---|---|---|---|---|---|---|---|---|'

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $workers workers"
for tree in "$@"; do
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb --apparent-size "$tree" | cut -f1)
  echo
  echo "## $tree: $files files, $((bytes / M)) MiB"
  tar -C "$tree" -cf - . | cat >/dev/null

  peer "$tree"
  gzip_size=$peer_size gzip_wall=$peer_wall gzip_cpu=$peer_cpu
  peer "$tree" -comp zstd
  zstd_size=$peer_size zstd_wall=$peer_wall zstd_cpu=$peer_cpu
  echo
  echo "| peer | size MB | wall s (+ sync) | CPU s |"
  echo "|---|---|---|---|"
  printf '| mksquashfs (gzip) | %.1f | %.2f | %.1f |\n' "$(echo "$gzip_size / 1000000" | bc -l)" "$gzip_wall" "$gzip_cpu"
  printf '| mksquashfs -comp zstd | %.1f | %.2f | %.1f |\n' "$(echo "$zstd_size / 1000000" | bc -l)" "$zstd_wall" "$zstd_cpu"

  metadata "$tree" $(seq 1 19) >"$work/metadata"
  printf '\nmetadata of the tree with every file empty, at level 6: %.2f MB\n' \
    "$(awk '$1 == 6 {print $2 / 1e6}' "$work/metadata")"

  echo
  echo "### levels"
  echo "$header"
  "$tool" tree "$tree" "$default_limits" "$default_frame" 0 "$workers" $(seq 1 19) | rows
  [ -n "${QUICK:-}" ] && continue

  echo
  echo "### limits"
  echo "$header"
  for limits in $((32 * K))/$((128 * K))/$((512 * K)) "$default_limits" $((128 * K))/$((512 * K))/$M; do
    "$tool" tree "$tree" "$limits" "$default_frame" 0 "$workers" 3 6 9 17 | rows
  done

  echo
  echo "### frames that small chunks share"
  echo "$header"
  for frame in $((64 * K)) $((128 * K)) $((256 * K)) $((512 * K)) $M; do
    "$tool" tree "$tree" "$default_limits" "$frame" 0 "$workers" 3 6 | rows
  done

  echo
  echo "### groups of larger chunks, for the heavy levels"
  echo "$header"
  for group in 0 $M $((2 * M)) $((4 * M)); do
    "$tool" tree "$tree" "$default_limits" "$default_frame" "$group" "$workers" 6 16 17 19 | rows
  done
done

echo
echo "### a 1-byte edit of a 64 MiB random file"
echo "| limits | edit | chunks before | chunks after | new chunks | new bytes |"
echo "|---|---|---|---|---|---|"
for limits in $((32 * K))/$((128 * K))/$((512 * K)) "$default_limits" $((128 * K))/$((512 * K))/$M; do
  "$tool" insert "$limits" | awk '{printf "| %s | %s | %d | %d | %d | %d |\n", $1, $2, $3, $4, $5, $6}'
done

echo
echo "### decompression, one thread, the first 256 MiB of $1"
echo "| level | frame | frames | MB/s | µs a frame |"
echo "|---|---|---|---|---|"
for level in 3 6 17; do
  "$tool" decode "$1" "$level" $((64 * K)) $((128 * K)) $((256 * K)) $((512 * K)) $M $((2 * M)) $((4 * M)) |
    awk '{printf "| %d | %d K | %d | %d | %.0f |\n", $1, $2 / 1024, $3, $7, $8}'
done
