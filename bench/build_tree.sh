#!/usr/bin/env bash
# Building an image of a large real tree: `pelorin create` against mksquashfs,
# side by side in one run, at three pairs of settings (PAIRS, default all
# three):
#
#   none      --compression none   against mksquashfs -noI -noD -noF -noX
#   default   the default level    against mksquashfs's default (gzip)
#   best      --compression best   against mksquashfs -comp zstd (level 15)
#
# each in three columns:
#
#   warm     page cache warm; mksquashfs's image is not yet on disk when it ends
#   durable  warm, each followed by a sync of its image (PELORIN's commit has
#            made its own durable already: its sync finds nothing left)
#   cold     caches dropped before each pass (sync; echo 3 > drop_caches),
#            each followed by a sync of its image (not for best)
#
# with the size of each image, and, after them, extending PELORIN's image of
# the tree by one small file (a copy of the image, so every pass extends the
# same base), as a share of the warm build.
#
# Each figure is the median of RUNS passes (default 5; COLD_RUNS, default 3,
# for the cold column), the passes of the two tools taken in turn: wall time,
# CPU time (user + system) and peak memory, each with PELORIN's ratio to the
# peer's (below 1.0: PELORIN is faster or smaller). The cold column needs root.
#
#   bench/build_tree.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
#
# Every tool reads the tree itself, as it is (names that differ only in case,
# names with ':', whatever bytes they hold).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
pairs=${PAIRS:-none default best}
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
for tool in mksquashfs /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/build-tree-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
entries=$(find "$tree" | wc -l)
bytes=$(du -sb --apparent-size "$tree" | cut -f1)
echo "== $tree: $entries entries, $((bytes / 1048576)) MiB"
tar -C "$tree" -cf - . | cat >/dev/null

out=$work/out
# The two commands of a pair, in pelorin_cmd and squash_cmd.
commands() {
  local level
  case $1 in
    none) level=(--compression none); squash_opts=(-noI -noD -noF -noX) ;;
    default) level=(); squash_opts=() ;;
    best) level=(--compression best); squash_opts=(-comp zstd) ;;
    *) echo "unknown pair $1 (none, default, best)" >&2; exit 2 ;;
  esac
  pelorin_cmd=("$pelorin" create --quiet "${level[@]}" "$out/tree.zarn" "$tree")
  squash_cmd=(mksquashfs "$tree" "$out/tree.sqsh" "${squash_opts[@]}" -no-progress -quiet)
}

drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# One pass: "wall cpu peak-KiB" appended to $work/$1.
pass() {
  local name=$1 cold=$2 image=$3; shift 3
  rm -rf "$out" && mkdir -p "$out"
  sync
  [ "$cold" = cold ] && drop_caches
  local after=true
  [ -n "$image" ] && after="sync $image"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" sh -c '"$@" && '"$after" sh "$@" \
    >"$work/log" 2>&1 || { echo "$name failed:" >&2; tail -5 "$work/log" >&2; exit 1; }
  read -r wall user sys mem <"$work/time"
  # The image's bytes: PELORIN's image file and its data folder.
  local size
  size=$(du -sb --apparent-size "$out" | cut -f1)
  echo "$wall $(echo "$user + $sys" | bc -l) $mem $size" >>"$work/$name"
}

median() {  # column $2 of file $1
  cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

row() {  # label, PELORIN's file, the peer's file
  local label=$1 a=$2 b=$3
  local aw ac am bw bc bm
  aw=$(median "$work/$a" 1); ac=$(median "$work/$a" 2); am=$(median "$work/$a" 3)
  bw=$(median "$work/$b" 1); bc=$(median "$work/$b" 2); bm=$(median "$work/$b" 3)
  printf '%-34s %7.2f s %7.2f s %5.2f | %6.2f s %6.2f s %5.2f | %6.1f MiB %6.1f MiB %5.2f\n' "$label" \
    "$aw" "$bw" "$(echo "$aw / $bw" | bc -l)" "$ac" "$bc" "$(echo "$ac / $bc" | bc -l)" \
    "$(echo "$am / 1024" | bc -l)" "$(echo "$bm / 1024" | bc -l)" "$(echo "$am / $bm" | bc -l)"
}

echo "== warm and durable: $runs passes each; cold: $cold_runs; pairs: $pairs"
for pair in $pairs; do
  commands "$pair"
  for ((i = 0; i < runs; i++)); do
    pass "pelorin.$pair.warm" warm "" "${pelorin_cmd[@]}"
    pass "squash.$pair.warm" warm "" "${squash_cmd[@]}"
    pass "pelorin.$pair.durable" warm "$out/tree.zarn" "${pelorin_cmd[@]}"
    pass "squash.$pair.durable" warm "$out/tree.sqsh" "${squash_cmd[@]}"
  done
  [ "$pair" = best ] && continue
  for ((i = 0; i < cold_runs; i++)); do
    pass "pelorin.$pair.cold" cold "$out/tree.zarn" "${pelorin_cmd[@]}"
    pass "squash.$pair.cold" cold "$out/tree.sqsh" "${squash_cmd[@]}"
  done
done

# Extending: the base built once; each pass extends a copy of its image
# (beside it, so sharing its data files) by one small file.
ext=$work/extend
mkdir -p "$ext/base" "$ext/extra"
echo "one more file" >"$ext/extra/added.txt"
"$pelorin" create --quiet "$ext/base/tree.zarn" "$tree"
# One pass: the wall time of the command alone appended to $work/pelorin.extend
# (/usr/bin/time gives hundredths and adds its own start).
extend() {
  cp "$ext/base/tree.zarn" "$ext/base/pass.zarn"
  sync
  local start=$EPOCHREALTIME
  "$@" "$pelorin" create --quiet --image-root extra "$ext/base/pass.zarn" "$ext/extra" >"$work/log" 2>&1 ||
    { echo "extend failed:" >&2; tail -5 "$work/log" >&2; exit 1; }
  local end=$EPOCHREALTIME
  echo "$end - $start" | bc -l >>"$work/pelorin.extend"
}
for ((i = 0; i < runs; i++)); do extend; done
# Its peak memory, from one more pass under /usr/bin/time (not counted).
extend /usr/bin/time -f "%M" -o "$work/time"
sed -i '$d' "$work/pelorin.extend"
read -r extend_mem <"$work/time"
"$pelorin" ls "$ext/base/pass.zarn" extra | grep -q added.txt || { echo "the extended image lacks its file" >&2; exit 1; }

printf '%-34s %9s %9s %5s | %8s %8s %5s | %10s %10s %5s\n' "" pelorin peer ratio \
  "cpu" "peer" ratio memory peer ratio
for pair in $pairs; do
  row "$pair, warm: mksquashfs" "pelorin.$pair.warm" "squash.$pair.warm"
  row "$pair, warm: mksquashfs + sync" "pelorin.$pair.warm" "squash.$pair.durable"
  row "$pair, durable: both + sync" "pelorin.$pair.durable" "squash.$pair.durable"
  [ "$pair" = best ] || row "$pair, cold: both + sync" "pelorin.$pair.cold" "squash.$pair.cold"
done
for pair in $pairs; do
  a=$(median "$work/pelorin.$pair.warm" 4); b=$(median "$work/squash.$pair.warm" 4)
  printf '%-34s %12d B %12d B %5.3f\n' "$pair, image size" "$a" "$b" "$(echo "$a / $b" | bc -l)"
done
ew=$(median "$work/pelorin.extend" 1)
first=${pairs%% *}
printf 'extend by one file: %.4f s, %.1f MiB = %.4f of its own warm build (%s)\n' "$ew" \
  "$(echo "$extend_mem / 1024" | bc -l)" "$(echo "$ew / $(median "$work/pelorin.$first.warm" 1)" | bc -l)" "$first"
echo "targets: none: warm <= 0.70 of mksquashfs + sync, cold <= 0.70; default: size <= 1.0, durable <= 0.35, cold <= 0.5;"
echo "         best: size <= 0.95 in <= 1.0 of its time; memory <= 128 MiB; extend <= 0.01"
