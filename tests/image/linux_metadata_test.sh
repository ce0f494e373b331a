#!/usr/bin/env bash
# A plain Linux tree's metadata through `pelorin create`, the mount and
# `pelorin extract`: getfacl, getcap and getfattr (every namespace) give the
# same on the source, on the mount and on an extracted copy; the kernel
# enforces a denying ACL through the mount as in the source; what the image
# cannot keep fails the entry with a line naming it and the attribute; an
# image of version 2 still reads and extends.
#   linux_metadata_test.sh PELORIN V2_IMAGE_FOLDER
# Needs root (trusted.*, security.capability, another uid), /dev/fuse and
# tmpfs, whose attributes may take 64 KiB values and more than 64 KiB in all.
set -uo pipefail
pelorin=$1
v2=$2
skip=77
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit $skip; }
[ -e /dev/fuse ] || { echo "no /dev/fuse"; exit $skip; }
for tool in getfacl setfacl getcap setcap getfattr setfattr setpriv; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit $skip; }
done

work=$(mktemp -d)
chmod 0755 "$work"  # other users read the tree below, as the ACLs let them
mounted=()
cleanup() {
  for volume in "${mounted[@]}"; do "$pelorin" unmount "$volume" >/dev/null 2>&1; done
  umount "$work/t" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/t" && mount -t tmpfs -o mode=0755 tmpfs "$work/t" || { echo "cannot mount tmpfs"; exit $skip; }
t=$work/t

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); printf 'FAIL %s\n' "$*"; }

# A value of `bytes` random bytes, in getfattr's base64 form.
value() { printf '0s%s' "$(head -c "$1" /dev/urandom | base64 -w0)"; }

# Whether uid $1 (its group the same number, no other groups) may read $2.
reads() {
  setpriv --reuid="$1" --regid="$1" --clear-groups cat "$2" >/dev/null 2>&1 && echo read || echo refused
}

# Mounts an image; its mount path (as pelorin prints it) in $mount_path.
mount_image() {
  local out
  out=$("$pelorin" mount "$1") || return 1
  mounted+=("${out%% *}")
  mount_path=${out#* }
}

# What a listing tool prints for the tree at $2, sorted, names relative; the
# mount's own system.ntfs_* attributes (and then empty "# file:" blocks)
# left out.
listing() {
  local tool=$1 root=$2
  (cd "$root" && case $tool in
    acl) getfacl -R -p -n . 2>&1 ;;
    cap) getcap -r . 2>&1 ;;
    xattr) getfattr -d -m - -R -h -e hex . 2>&1 ;;
    # Sizes of what is not a directory (a directory's is its file system's).
    stat) find . -mindepth 1 -exec stat -c '%n %f %u %g %t %T %s %F' {} + 2>&1 |
            awk '$8 == "directory" { $7 = "-" } { print }' ;;
  esac) | awk '
    /^# file: / { file = $0; shown = 0; next }
    /system\.ntfs_/ { next }
    /^$/ { next }
    { if (file != "" && !shown) { print file; shown = 1 } print }' | sort
}

# Every listing of $2 equal to that of $1; $3 names the comparison.
same_listings() {
  local tool
  for tool in acl cap xattr stat; do
    if diff <(listing $tool "$1") <(listing $tool "$2") >"$work/diff"; then
      ok
    else
      bad "$3: $tool differs"
      head -20 "$work/diff"
    fi
  done
}

# --- A made tree with every namespace.
src=$t/src
mkdir -p "$src/shared/deeper"
printf 'secret\n' >"$src/denied"
chmod 0644 "$src/denied"
setfacl -m u:1234:--- "$src/denied"
printf 'named\n' >"$src/named"
chmod 0640 "$src/named"
setfacl -m u:1235:r--,g:1236:rw-,m::r-- "$src/named"
setfacl -m u:1234:rwx,g:1236:r-x "$src/shared"
setfacl -d -m u:1234:r-x,g:1236:rwx,o::--- "$src/shared"
cp /bin/true "$src/capable"
setcap cap_net_bind_service,cap_net_admin+ep "$src/capable"
printf 'x' >"$src/setuid"
chmod 04755 "$src/setuid"
touch "$src/shared/deeper/overlay"
setfattr -n trusted.overlay.opaque -v y "$src/shared/deeper"
setfattr -n trusted.zeros -v 0x000000 "$src/shared/deeper/overlay"
setfattr -n security.note -v "a label" "$src/shared/deeper/overlay"
# An SELinux label, where the kernel takes one (no policy refuses it here).
setfattr -n security.selinux -v "system_u:object_r:etc_t:s0" "$src/named" 2>/dev/null ||
  echo "note: this kernel takes no security.selinux; left out"
ln -s denied "$src/link"
setfattr -h -n trusted.on-a-link -v yes "$src/link"
mknod "$src/device" c 4 70
mkfifo "$src/fifo"

mkdir "$t/images"
if "$pelorin" create "$t/images/made.zarn" "$src" 2>"$work/err"; then
  ok
else
  bad "create of the made tree: $(cat "$work/err")"
fi
if mount_image "$t/images/made.zarn"; then
  same_listings "$src" "$mount_path" "the mount"
  # The kernel enforces the ACLs through the mount as in the source.
  for who in 1234 1235 1236 1237; do
    for file in denied named; do
      want=$(reads $who "$src/$file")
      got=$(reads $who "$mount_path/$file")
      [ "$want" = "$got" ] && ok || bad "uid $who, $file: the source $want, the mount $got"
    done
  done
  [ "$(setpriv --reuid=1234 --regid=1234 --clear-groups cat "$mount_path/denied" 2>/dev/null)" = "" ] && ok ||
    bad "uid 1234 read a file its ACL denies it through the mount"
else
  bad "mount of the made tree"
fi
if "$pelorin" extract -q "$t/images/made.zarn" "$t/copy" 2>"$work/err"; then
  same_listings "$src" "$t/copy" "the extracted copy"
  got=$(reads 1234 "$t/copy/denied")
  [ "$got" = refused ] && ok || bad "uid 1234 read the extracted copy of a file its ACL denies it"
else
  bad "extract of the made tree: $(cat "$work/err")"
fi

# --- Values as large as Linux takes them, and more than an EA set holds in
# all: kept whole, and the build does not fail.
values=$t/values
mkdir "$values"
touch "$values/big"
setfattr -n user.largest -v "$(value 65536)" "$values/big"
setfattr -n user.ea-largest -v "$(value 65535)" "$values/big"
touch "$values/many"
for i in $(seq 1 40); do setfattr -n "user.part$i" -v "$(value 3000)" "$values/many"; done
if "$pelorin" create "$t/images/values.zarn" "$values" 2>"$work/err" && mount_image "$t/images/values.zarn"; then
  same_listings "$values" "$mount_path" "the mount of large values"
  "$pelorin" extract -q "$t/images/values.zarn" "$t/values-copy" &&
    same_listings "$values" "$t/values-copy" "the copy of large values" || bad "extract of large values"
else
  bad "image of large values: $(cat "$work/err")"
fi

# --- A real subtree of /usr, capabilities and all (read in place).
usr=/usr/lib/x86_64-linux-gnu/gstreamer1.0
if [ -d "$usr" ]; then
  if "$pelorin" create "$t/images/usr.zarn" "$usr" 2>"$work/err" && mount_image "$t/images/usr.zarn"; then
    [ -n "$(listing cap "$usr")" ] || echo "note: $usr holds no capability here"
    same_listings "$usr" "$mount_path" "the mount of $usr"
    "$pelorin" extract -q "$t/images/usr.zarn" "$t/usr-copy" && same_listings "$usr" "$t/usr-copy" "the copy of $usr" ||
      bad "extract of $usr"
  else
    bad "image of $usr: $(cat "$work/err")"
  fi
else
  echo "note: no $usr here; its part is left out"
fi

# --- More than an image keeps of one entry: the entry fails, named with the
# attribute with which it passes the limit.
mkdir "$t/huge" && touch "$t/huge/file"
for i in $(seq -w 0 299); do setfattr -n "trusted.v$i" -v "$(value 65536)" "$t/huge/file" || break; done
got=$("$pelorin" create "$t/images/huge.zarn" "$t/huge" 2>&1)
rc=$?
want="pelorin: create $t/images/huge.zarn: $t/huge/file: attribute trusted.v255: 0x800700DF The file size exceeds the limit allowed and cannot be saved."
[ $rc -eq 1 ] && [ "$got" = "$want" ] && ok || bad "an entry past the limit: exit $rc
--- got
$got
--- want
$want"

# --- An image of version 2 of a plain Linux tree: read, mounted with its
# user.* attributes (its EAs), extended into version 3.
cp -r "$v2" "$t/v2"
version() { od -A n -t u4 -j 8 -N 4 "$1" | tr -d ' '; }
[ "$(version "$t/v2/plain")" = 2 ] && ok || bad "the version 2 image is not of version 2"
"$pelorin" verify "$t/v2/plain" >/dev/null && ok || bad "verify of the version 2 image"
if mount_image "$t/v2/plain"; then
  got=$(getfattr -n user.colour --only-values "$mount_path/docs/readme.txt" 2>/dev/null)
  [ "$got" = blue ] && ok || bad "the version 2 image's user.colour through the mount: $got"
else
  bad "mount of the version 2 image"
fi
mkdir "$t/more" && printf 'new\n' >"$t/more/added" && setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 "$t/more/added"
if "$pelorin" create "$t/v2/plain" "$t/more" --image-root added-tree 2>"$work/err"; then
  [ "$(version "$t/v2/plain")" = 3 ] && ok || bad "the extended image is not of version 3"
  "$pelorin" verify "$t/v2/plain" >/dev/null && ok || bad "verify of the extended image"
  "$pelorin" extract -q "$t/v2/plain" "$t/v2-copy" && ok || bad "extract of the extended image"
  [ "$(cat "$t/v2-copy/docs/readme.txt")" = "read me" ] && ok || bad "the base's file after the extension"
  [ "$(getfattr -n user.colour --only-values "$t/v2-copy/docs/readme.txt" 2>/dev/null)" = blue ] && ok ||
    bad "the base's user.colour after the extension"
  [ "$(getcap "$t/v2-copy/added-tree/added")" = "$(getcap "$t/more/added" | sed "s|$t/more|$t/v2-copy/added-tree|")" ] && ok ||
    bad "the capability of the file the extension added"
else
  bad "extension of the version 2 image: $(cat "$work/err")"
fi

echo "linux metadata: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
