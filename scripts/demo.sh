#!/usr/bin/env bash
# The main job on a small sample tree: installs what is needed, builds, makes
# an image of the tree, lists it, mounts it, shows a file through the mount
# and dismounts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" linux
pelorin="$root/build/linux/bin/pelorin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-sample-tree.sh" "$work/tree"

echo "\$ pelorin create $work/sample.zarn $work/tree"
"$pelorin" create "$work/sample.zarn" "$work/tree"
echo "\$ pelorin ls -l $work/sample.zarn"
"$pelorin" ls -l "$work/sample.zarn"
echo "\$ pelorin mount $work/sample.zarn"
mount_out=$("$pelorin" mount "$work/sample.zarn")
echo "$mount_out"
guid=$(awk '{print $1}' <<<"$mount_out" | head -n 1)
mount_path=$(awk '{print $2}' <<<"$mount_out" | head -n 1)
echo "\$ cat $mount_path/docs/readme.txt"
cat "$mount_path/docs/readme.txt"
echo "\$ pelorin unmount $guid"
"$pelorin" unmount "$guid"
