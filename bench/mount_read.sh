#!/usr/bin/env bash
# Reading a whole tree through a mounted ZARNFS image against squashfuse_ll on
# a squashfs image of the same tree, in one run; the kernel's own squashfs
# mount shows the limit. Every byte of every file is read, with tar into a
# pipe and with 8 parallel cats, cold (caches dropped before each pass) and
# warm (right after a pass over the same mount). The passes of the three
# mounts take turns, so that a disturbance of the machine falls on all of
# them. Prints the median seconds of each and the ratio zarnfs /
# squashfuse_ll.
#
#   sudo bench/mount_read.sh [TREE] [BUILD-DIR]     (defaults: /usr/share, build/linux)
#   RUNS=5 COLD_RUNS=3 to change the passes per median.
#   SQUASH_OPTS="-noI -noD -noF -noX" for an uncompressed squashfs image
#   (default: mksquashfs's own default, gzip), ZARNFS_COMPRESSION=none for an
#   uncompressed ZARNFS image (default: the store's default level).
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
  mksquashfs "$zarnfs_dir" "$work/tree.sqsh" ${SQUASH_OPTS:-} -no-xattrs -no-progress -quiet >/dev/null
du -sh "$work/images" "$work/tree.sqsh"

squashfuse_ll "$work/tree.sqsh" "$work/squashfuse"
mount -t squashfs -o loop,ro "$work/tree.sqsh" "$work/kernel"

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }

# Seconds for one pass of `$1` over the mount at `$2`; the byte count goes
# to $work/bytes.
pass() {
  local how=$1 dir=$2 start end
  start=$(now)
  case $how in
    tar) tar -C "$dir" -cf - . | wc -c > "$work/bytes" ;;
    cat8) (cd "$dir" && find . -type f -print0 | xargs -0 -n 64 -P 8 cat | wc -c > "$work/bytes") ;;
  esac
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mounts=(zarnfs squashfuse kernel)
dir_of() {
  case $1 in zarnfs) echo "$zarnfs_dir" ;; squashfuse) echo "$work/squashfuse" ;; kernel) echo "$work/kernel" ;; esac
}

cold_runs=${COLD_RUNS:-3}
warm_runs=${RUNS:-5}
printf '\n%-10s %-5s %10s %14s %16s %10s %10s\n' pass cache zarnfs squashfuse_ll "kernel squashfs" "z/sqfuse" "z/kernel"
for how in tar cat8; do
  declare -A cold=() warm=() bytes=()
  for _ in $(seq "$cold_runs"); do
    for m in "${mounts[@]}"; do
      drop_caches
      cold[$m]+="$(pass "$how" "$(dir_of "$m")") "
      bytes[$m]=$(cat "$work/bytes")
      # Warm passes follow a cold one over the same mount.
      for _ in $(seq $(( (warm_runs + cold_runs - 1) / cold_runs ))); do
        warm[$m]+="$(pass "$how" "$(dir_of "$m")") "
      done
    done
  done
  for cache in cold warm; do
    declare -A med=()
    for m in "${mounts[@]}"; do
      if [ $cache = cold ]; then med[$m]=$(echo "${cold[$m]}" | median); else med[$m]=$(echo "${warm[$m]}" | median); fi
    done
    awk -v how="$how" -v cache="$cache" -v z="${med[zarnfs]}" -v s="${med[squashfuse]}" -v k="${med[kernel]}" \
      'BEGIN { printf "%-10s %-5s %9.2fs %13.2fs %15.2fs %10.2f %10.2f\n", how, cache, z, s, k, z / s, z / k }'
  done
  [ "${bytes[zarnfs]}" = "${bytes[squashfuse]}" ] || echo "  ($how: zarnfs read ${bytes[zarnfs]} bytes, squashfuse_ll ${bytes[squashfuse]})"
  unset cold warm bytes
done
echo "(medians: $cold_runs cold passes, $(( (warm_runs + cold_runs - 1) / cold_runs * cold_runs )) warm passes per mount; targets: z/sqfuse <= 0.8 for tar, <= 0.5 for cat8)"
