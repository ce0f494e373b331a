#!/usr/bin/env bash
# Building an image of a large real tree: `pelorin create` side by side, in
# one run, with mksquashfs (no compression), mkfs.erofs, wimcapture (no
# compression) and tar. Prints each one's wall time, peak memory and its time
# as a ratio to PELORIN's (above 1.0: slower than PELORIN).
#
#   bench/build_tree.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
#
# Every tool reads the tree itself, as it is (names that differ only in case,
# names with ':', whatever bytes they hold); it is read once before the runs,
# so every tool finds it in the page cache. RUNS (default 3) passes per tool;
# the best wall time and its peak memory count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
runs=${RUNS:-3}
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
for tool in mksquashfs mkfs.erofs wimcapture tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/build-tree-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
entries=$(find "$tree" | wc -l)
bytes=$(du -sb --apparent-size "$tree" | cut -f1)
echo "== $tree: $entries entries, $((bytes / 1048576)) MiB"
tar -C "$tree" -cf - . | cat >/dev/null

mkdir -p "$work/out"
# One pass of a tool: "seconds peak-KiB" on stdout.
measure() {
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.$name" "$@" >"$work/log.$name" 2>&1 ||
    { echo "$name failed:" >&2; tail -5 "$work/log.$name" >&2; exit 1; }
  cat "$work/time.$name"
}

declare -A best_time best_mem
run_tool() {
  local name=$1; shift
  local t m
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure "$name" "$@")
    if [ -z "${best_time[$name]:-}" ] || (( $(echo "$t < ${best_time[$name]}" | bc -l) )); then
      best_time[$name]=$t
      best_mem[$name]=$m
    fi
  done
  printf '%-12s %8.2f s %8.1f MiB\n' "$name" "${best_time[$name]}" "$(echo "${best_mem[$name]} / 1024" | bc -l)"
}

echo "== building ($runs passes each, best counts)"
run_tool pelorin "$pelorin" create --quiet "$work/out/tree.zarn" "$tree"
run_tool mksquashfs mksquashfs "$tree" "$work/out/tree.sqsh" -noI -noD -noF -noX -no-progress -quiet
run_tool mkfs.erofs mkfs.erofs "$work/out/tree.erofs" "$tree"
run_tool wimcapture wimcapture "$tree" "$work/out/tree.wim" --compress=none
run_tool tar tar -C "$tree" -cf "$work/out/tree.tar" .

echo "== ratio of each tool's time to PELORIN's (above 1.0: PELORIN is faster)"
for name in mksquashfs mkfs.erofs wimcapture tar; do
  printf '%-12s %6.2f\n' "$name" "$(echo "${best_time[$name]} / ${best_time[pelorin]}" | bc -l)"
done
printf 'pelorin peak memory: %.1f MiB (target: below 64)\n' "$(echo "${best_mem[pelorin]} / 1024" | bc -l)"
