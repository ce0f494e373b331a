#!/usr/bin/env bash
# Reading a whole tree through a mounted ZARNFS image against squashfuse_ll on
# a squashfs image of the same tree, in one run; the kernel's own squashfs
# mount shows the limit. Every byte of every file is read, cold (caches
# dropped before each pass), once with tar into a pipe and once with 8
# parallel cats. Prints seconds per pass and the ratio zarnfs / squashfuse_ll
# (1.0 or less is the target).
#
#   sudo bench/mount_read.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/share}
build=${2:-$root/build/linux}
tool=$build/bin/mount_read_tool
[ -x "$tool" ] || { echo "build first: $tool is missing (PELORIN_BUILD_BENCH=ON)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (drops caches, mounts squashfs)" >&2; exit 2; }

work=$(mktemp -d /tmp/mount-read-bench.XXXXXX)
export ZARNFS_MOUNT_ROOT=$work/mounts
zarnfs_guid=""
cleanup() {
  [ -n "$zarnfs_guid" ] && "$tool" unmount "$zarnfs_guid" || true
  umount "$work/squashfuse" 2>/dev/null || fusermount3 -u "$work/squashfuse" 2>/dev/null || true
  umount "$work/kernel" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== images of $tree"
mkdir -p "$work/images" "$work/squashfuse" "$work/kernel"
/usr/bin/time -f "zarnfs image written in %es" "$tool" create "$tree" "$work/images" bench.zarn
read -r zarnfs_guid zarnfs_dir < <("$tool" mount "$work/images" bench.zarn)
# The squashfs image is made from the mounted image, so that both hold the
# same tree (names Windows cannot hold, like "a:b", are not in the image).
/usr/bin/time -f "squashfs image written in %es" \
  mksquashfs "$zarnfs_dir" "$work/tree.sqsh" -noI -noD -noF -noX -no-xattrs -no-progress -quiet >/dev/null
du -sh "$work/images" "$work/tree.sqsh"

squashfuse_ll "$work/tree.sqsh" "$work/squashfuse"
mount -t squashfs -o loop,ro "$work/tree.sqsh" "$work/kernel"

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }

# Seconds for one cold pass of `$1` over the mount at `$2`; the byte count
# goes to $work/bytes.
pass() {
  local how=$1 dir=$2 start end
  drop_caches
  start=$(now)
  case $how in
    tar) tar -C "$dir" -cf - . | wc -c > "$work/bytes" ;;
    cat) (cd "$dir" && find . -type f -print0 | xargs -0 -n 64 -P 8 cat | wc -c > "$work/bytes") ;;
  esac
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

runs=${RUNS:-3}
best() {  # best of $runs passes
  local how=$1 dir=$2 b="" t
  for _ in $(seq "$runs"); do
    t=$(pass "$how" "$dir")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

for how in tar cat; do
  z=$(best "$how" "$zarnfs_dir"); zb=$(cat "$work/bytes")
  s=$(best "$how" "$work/squashfuse"); sb=$(cat "$work/bytes")
  k=$(best "$how" "$work/kernel"); kb=$(cat "$work/bytes")
  printf '%s: zarnfs %.2fs (%s bytes)  squashfuse_ll %.2fs (%s bytes)  kernel squashfs %.2fs (%s bytes)\n' \
    "$how" "$z" "$zb" "$s" "$sb" "$k" "$kb"
  awk -v how="$how" -v z="$z" -v s="$s" -v k="$k" \
    'BEGIN { printf "%s: ratio zarnfs/squashfuse_ll %.2f   zarnfs/kernel %.2f\n", how, z / s, z / k }'
done
