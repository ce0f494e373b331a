#!/usr/bin/env bash
# Writing a large real tree back out of an image: `pelorin extract` side by
# side, in one run, with unsquashfs (of a squashfs image at mksquashfs's
# default, gzip, or SQUASH_OPTS="-noI -noD -noF -noX" for none) and
# tar -x (of a tar file) of the same tree. Prints each one's wall time and
# its time as a ratio to PELORIN's (above 1.0: slower than PELORIN).
#
#   bench/extract_tree.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
#
# The three images are made first; before each pass the output of the last
# one is removed and the file system synced. RUNS (default 3) passes per
# tool; the best wall time counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
runs=${RUNS:-3}
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
for tool in mksquashfs unsquashfs tar bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/extract-tree-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
entries=$(find "$tree" | wc -l)
bytes=$(du -sb --apparent-size "$tree" | cut -f1)
echo "== $tree: $entries entries, $((bytes / 1048576)) MiB"
mkdir -p "$work/images"
"$pelorin" create --quiet "$work/images/tree.zarn" "$tree"
mksquashfs "$tree" "$work/images/tree.sqsh" ${SQUASH_OPTS:-} -no-progress -quiet >/dev/null
tar -C "$tree" -cf "$work/images/tree.tar" .

# One pass of a tool writing into $work/out: its wall seconds on stdout.
measure() {
  local name=$1; shift
  rm -rf "$work/out"
  sync
  /usr/bin/time -f "%e" -o "$work/time.$name" "$@" >"$work/log.$name" 2>&1 ||
    { echo "$name failed:" >&2; tail -5 "$work/log.$name" >&2; exit 1; }
  cat "$work/time.$name"
}

declare -A best
run_tool() {
  local name=$1; shift
  local t
  for ((i = 0; i < runs; i++)); do
    t=$(measure "$name" "$@")
    if [ -z "${best[$name]:-}" ] || (( $(echo "$t < ${best[$name]}" | bc -l) )); then best[$name]=$t; fi
  done
  printf '%-12s %8.2f s\n' "$name" "${best[$name]}"
}

echo "== extracting ($runs passes each, best counts)"
run_tool pelorin "$pelorin" extract --quiet "$work/images/tree.zarn" "$work/out"
run_tool unsquashfs unsquashfs -q -n -d "$work/out" "$work/images/tree.sqsh"
run_tool tar sh -c "mkdir '$work/out' && tar -C '$work/out' -xf '$work/images/tree.tar'"

echo "== ratio of each tool's time to PELORIN's (above 1.0: PELORIN is faster)"
for name in unsquashfs tar; do
  printf '%-12s %6.2f\n' "$name" "$(echo "${best[$name]} / ${best[pelorin]}" | bc -l)"
done
