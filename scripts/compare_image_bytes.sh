#!/usr/bin/env bash
# Checks that two builds of the project write the same image bytes from the
# same real tree:
#
#   scripts/compare_image_bytes.sh BEFORE AFTER
#
# BEFORE and AFTER are source trees, each built with `scripts/build.sh linux`
# (their build/linux/bin/pelorin is used; BUILD=other names another build
# folder below each). Needs root: the trees hold a device node and a file
# capability, and both sides read them through read-only bind mounts, so
# that neither side's reading changes what the other reads (access times).
#
# The tree has every kind of entry a Linux tree gives: 5,000 names in one
# directory, names that differ only in case, a file with a zero run, a
# sparse file, hard links, a symbolic link, a FIFO, a character device, user
# extended attributes, an ACL, a capability, a name with ':' and a path 30
# levels deep, each entry with one fixed modification time. A second tree is
# the first with one file changed, one removed and one added.
#
# Each side builds an image of the first tree (fresh), keeps a copy of the
# folder, extends the image in place with the second tree, and extracts it.
# Then the file lists of the two sides must match, every file of the image
# folders must be the same bytes (cmp), and the extracted trees must hold the
# same entries (type, mode, owner, size, time, device, link count, link
# target), bytes and extended attributes.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BEFORE AFTER" >&2; exit 2; }
build=${BUILD:-build/linux}
before=$(cd "$1" && pwd)/$build/bin/pelorin
after=$(cd "$2" && pwd)/$build/bin/pelorin
for pelorin in "$before" "$after"; do
  [ -x "$pelorin" ] || { echo "build first: $pelorin is missing" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (bind mounts, a device node, a capability)" >&2; exit 2; }
for tool in setfattr getfattr setfacl setcap cmp diff; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-image-bytes.XXXXXX")
cleanup() {
  for view in "$work"/t1.ro "$work"/t2.ro; do
    mountpoint -q "$view" && umount "$view"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The first tree.
t1=$work/t1
mkdir -p "$t1/big" "$t1/case" "$t1/data" "$t1/links" "$t1/linux"
for i in $(seq 0 4999); do printf 'name %d\n' "$i" > "$t1/big/n$i"; done
printf 'upper\n' > "$t1/case/A"
printf 'lower\n' > "$t1/case/a"
head -c 3145728 /dev/urandom > "$t1/data/zero-run.bin"
dd if=/dev/zero of="$t1/data/zero-run.bin" bs=65536 seek=16 count=4 conv=notrunc status=none
truncate -s 64M "$t1/data/sparse.img"
dd if=/dev/urandom of="$t1/data/sparse.img" bs=1M seek=10 count=1 conv=notrunc status=none
head -c 100000 /dev/urandom > "$t1/links/target"
ln "$t1/links/target" "$t1/links/second"
ln "$t1/links/target" "$t1/case/third"
ln -s ../links/target "$t1/links/symbolic"
mkfifo "$t1/linux/fifo"
mknod "$t1/linux/null" c 1 3
printf 'tool\n' > "$t1/linux/tool"
setcap cap_net_raw+ep "$t1/linux/tool"
printf 'noted\n' > "$t1/linux/noted"
setfattr -n user.note -v value "$t1/linux/noted"
setfattr -n user.empty "$t1/linux/noted"
setfattr -n user.dir -v d "$t1/linux"
setfacl -m u:1000:rx,g:1000:r "$t1/linux/noted"
setfacl -d -m u:1000:rwx "$t1/linux"
printf 'colon\n' > "$t1/data/a:b"
deep=$t1/deep
for level in $(seq 0 29); do deep=$deep/l$level; done
mkdir -p "$deep"
printf 'leaf\n' > "$deep/leaf"

# The second: one file changed, one removed, one added.
t2=$work/t2
cp -a "$t1" "$t2"
printf 'changed\n' >> "$t2/big/n2500"
rm "$t2/case/A"
printf 'added\n' > "$t2/big/added"

for tree in "$t1" "$t2"; do
  find "$tree" -depth -exec touch -h -d @1600000000 {} +
  mkdir "$tree.ro"
  mount --bind "$tree" "$tree.ro"
  mount -o remount,bind,ro "$tree.ro"
done

# One side: fresh, a copy, extended in place, extracted.
run() {
  local pelorin=$1 out=$2
  mkdir "$out"
  "$pelorin" create -q "$out/img" "$work/t1.ro"
  mkdir "$out/fresh"
  cp -a "$out/img" "$out/zarnfs.data" "$out/fresh/"
  "$pelorin" create -q "$out/img" "$work/t2.ro"
  "$pelorin" extract -q "$out/img" "$out/x"
  (cd "$out" && getfattr -Rhdm- x > attributes)
  # A directory's size is the file system's own bookkeeping, not the image's:
  # it is left out (it differs between two runs of one build).
  (cd "$out" && find x -print0 | LC_ALL=C sort -z | xargs -0 stat -c '%F:%s %N %f %u %g %Y %t:%T %h' |
     sed 's/^directory:[0-9]*/directory:-/' > entries)
}
run "$before" "$work/before"
run "$after" "$work/after"

status=0
list() { (cd "$1" && find . -path ./x -prune -o -printf '%y %P\n' | LC_ALL=C sort); }
if ! diff <(list "$work/before") <(list "$work/after"); then
  echo "the two image folders hold different files" >&2
  status=1
fi
files=0
while IFS= read -r name; do
  files=$((files + 1))
  if ! cmp "$work/before/$name" "$work/after/$name"; then status=1; fi
done < <(cd "$work/before" && find . -path ./x -prune -o -type f -printf '%P\n' | LC_ALL=C sort)
echo "cmp: $files files of the image folders compared"
while IFS= read -r name; do
  if ! cmp "$work/before/x/$name" "$work/after/x/$name"; then status=1; fi
done < <(cd "$work/before/x" && find . -type f -printf '%P\n')
diff "$work/before/entries" "$work/after/entries" || status=1
diff "$work/before/attributes" "$work/after/attributes" || status=1
echo "extract: $(wc -l < "$work/before/entries") entries compared (type, mode, owner, size, time, device, link count, link target; the files' bytes), $(grep -c '^# file' "$work/before/attributes") with extended attributes"
if [ $status = 0 ]; then echo "same bytes"; else echo "DIFFERENT" >&2; fi
exit $status
