#!/usr/bin/env bash
# Images of many entries: a tree of N x N x N empty files (default N = 100, a
# million files) in the temp folder, built by `pelorin create` and by
# mksquashfs (-noI -noD -noF -noX) in turn; the image then extended by one
# small file (PELORIN: an image over the one built; mksquashfs: appending to
# its image); and one directory listed (`pelorin ls`, `unsquashfs -l`).
# Prints wall time and peak memory of each, with PELORIN's ratio to the peer's
# (below 1.0: PELORIN is faster or smaller), the extension's ratio to the
# build, and the build's bytes of memory per entry.
#
#   bench/scale.sh [N] [BUILD-DIR]     (defaults: 100, build/linux)
#
# RUNS (default 1) passes of each; the median counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-100}
build=${2:-$root/build/linux}
pelorin=$build/bin/pelorin
runs=${RUNS:-1}
[ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
for tool in mksquashfs unsquashfs /usr/bin/time python3 bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/scale-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
echo "== making $n x $n x $n empty files"
python3 - "$tree" "$n" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for a in range(n):
    for b in range(n):
        d = os.path.join(root, '%03d' % a, '%03d' % b)
        os.makedirs(d)
        for c in range(n):
            os.close(os.open(os.path.join(d, '%03d' % c), os.O_CREAT | os.O_WRONLY, 0o644))
EOF
entries=$(( n * n * n + n * n + n + 1 ))
mkdir -p "$work/extra"
echo "one more file" >"$work/extra/added.txt"
sync
# Every entry looked at once, so that neither tool finds the caches filled by
# the other.
du -s --apparent-size "$tree" >/dev/null

out=$work/out
# One pass: "wall peak-KiB" appended to $work/$1.
# /usr/bin/time gives hundredths: the wall time is taken around it.
measure() {
  local name=$1 start end mem; shift
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/log" 2>&1 ||
    { echo "$name failed:" >&2; tail -5 "$work/log" >&2; exit 1; }
  end=$EPOCHREALTIME
  read -r mem <"$work/time"
  echo "$(echo "$end - $start" | bc -l) $mem" >>"$work/$name"
}

median() {  # column $2 of file $1
  cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

for ((i = 0; i < runs; i++)); do
  rm -rf "$out" && mkdir -p "$out" && sync
  measure pelorin.build "$pelorin" create --quiet "$out/tree.zarn" "$tree"
  measure squash.build mksquashfs "$tree" "$out/tree.sqsh" -noI -noD -noF -noX -no-progress -quiet
  sync
  measure pelorin.extend "$pelorin" create --quiet --image-root extra "$out/tree.zarn" "$work/extra"
  measure squash.extend mksquashfs "$work/extra" "$out/tree.sqsh" -noI -noD -noF -noX -no-progress -quiet
  measure pelorin.open "$pelorin" ls "$out/tree.zarn" 000
  measure squash.open unsquashfs -l "$out/tree.sqsh" 000
done
"$pelorin" ls "$out/tree.zarn" extra | grep -q added.txt || { echo "the extended image lacks its file" >&2; exit 1; }

row() {  # label, PELORIN's file, the peer's file
  local aw am bw bm
  aw=$(median "$work/$2" 1); am=$(median "$work/$2" 2)
  bw=$(median "$work/$3" 1); bm=$(median "$work/$3" 2)
  printf '%-22s %8.4f s %8.4f s %6.3f | %8.1f MiB %8.1f MiB %5.2f\n' "$1" "$aw" "$bw" \
    "$(echo "$aw / $bw" | bc -l)" "$(echo "$am / 1024" | bc -l)" "$(echo "$bm / 1024" | bc -l)" \
    "$(echo "$am / $bm" | bc -l)"
}
echo "== $entries entries, $runs pass(es), medians"
printf '%-22s %10s %10s %6s | %12s %12s %5s\n' "" pelorin peer ratio memory peer ratio
row build pelorin.build squash.build
row "extend by one file" pelorin.extend squash.extend
row "open and list one dir" pelorin.open squash.open
build_wall=$(median "$work/pelorin.build" 1)
build_mem=$(median "$work/pelorin.build" 2)
printf 'extend / own build: %.4f (target <= 0.01)\n' "$(echo "$(median "$work/pelorin.extend" 1) / $build_wall" | bc -l)"
printf 'build memory: %.0f bytes per entry (target <= 100)\n' "$(echo "$build_mem * 1024 / $entries" | bc -l)"
echo "targets: build <= 0.70 of mksquashfs; extend <= 64 MiB; open <= 0.050 s and <= 24 MiB"
