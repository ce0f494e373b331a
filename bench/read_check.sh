#!/usr/bin/env bash
# What checking every chunk against its content hash costs the mount: cold
# full reads of a tree (tar into a pipe, caches dropped before each pass)
# through a mount served by the normal build and by a build whose reader
# skips the check (ZARNFS_UNCHECKED_READS=ON, made here in
# build/linux-unchecked unless given). The passes take turns; prints the
# medians of wall time and of the server's processor time, and the ratios
# checked / unchecked (target: 1.10 or less).
#
#   sudo bench/read_check.sh [TREE] [BUILD-DIR] [UNCHECKED-BUILD-DIR]
#   RUNS=5 to change the passes per median.
# (tar's output goes into a pipe: GNU tar reads no file data when it writes
# to /dev/null.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
checked=${2:-$root/build/linux}
unchecked=${3:-$root/build/linux-unchecked}
[ "$(id -u)" -eq 0 ] || { echo "run as root (drops caches)" >&2; exit 2; }
[ -x "$checked/bin/mount_read_tool" ] || { echo "build first: $checked/bin/mount_read_tool is missing" >&2; exit 2; }
if [ ! -x "$unchecked/bin/mount_read_tool" ]; then
  cmake -S "$root" -B "$unchecked" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_BENCH=ON \
    -DPELORIN_BUILD_TESTS=OFF -DZARNFS_UNCHECKED_READS=ON >/dev/null
  cmake --build "$unchecked" -j"$(nproc)" --target mount_read_tool zarnfs-mount-server >/dev/null
fi

work=$(mktemp -d /tmp/read-check-bench.XXXXXX)
export ZARNFS_MOUNT_ROOT=$work/mounts
guids=()
cleanup() {
  for g in "${guids[@]}"; do "$checked/bin/mount_read_tool" unmount "$g" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/images"
"$checked/bin/mount_read_tool" create "$tree" "$work/images" bench.zarn
read -r g_checked d_checked < <("$checked/bin/mount_read_tool" mount "$work/images" bench.zarn)
guids+=("$g_checked")
read -r g_unchecked d_unchecked < <("$unchecked/bin/mount_read_tool" mount "$work/images" bench.zarn)
guids+=("$g_unchecked")

# The server's processor time so far (user + system, in clock ticks): less
# disturbed than wall time by what else the machine reads.
cpu_of() { awk '{ print $14 + $15 }' "/proc/$(awk 'NR == 1 { print $1 }' "$ZARNFS_MOUNT_ROOT/.$1.pid")/stat"; }

# One cold pass over mount `$1` of volume `$2`: wall seconds, and the
# server's processor seconds appended to $work/cpu-$2.
pass() {
  local start end before after
  sync; echo 3 > /proc/sys/vm/drop_caches
  before=$(cpu_of "$2")
  start=$(date +%s.%N)
  tar -C "$1" -cf - . | wc -c > /dev/null
  end=$(date +%s.%N)
  after=$(cpu_of "$2")
  awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f ", (b - a) / hz }' >> "$work/cpu-$2"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

c="" u=""
for _ in $(seq "${RUNS:-5}"); do
  c+="$(pass "$d_checked" "$g_checked") "
  u+="$(pass "$d_unchecked" "$g_unchecked") "
done
mc=$(echo "$c" | median)
mu=$(echo "$u" | median)
cc=$(median < "$work/cpu-$g_checked")
cu=$(median < "$work/cpu-$g_unchecked")
echo "cold tar of $tree through the mount, wall seconds: checked $c| unchecked $u"
echo "  the server's processor seconds: checked $(cat "$work/cpu-$g_checked")| unchecked $(cat "$work/cpu-$g_unchecked")"
awk -v c="$mc" -v u="$mu" -v cc="$cc" -v cu="$cu" 'BEGIN {
  printf "medians: wall checked %.2fs, unchecked %.2fs, checked / unchecked %.3f\n", c, u, c / u
  printf "         server processor checked %.2fs, unchecked %.2fs, checked / unchecked %.3f\n", cc, cu, cc / cu }'
