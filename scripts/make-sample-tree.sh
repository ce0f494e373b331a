#!/usr/bin/env bash
# Makes a small tree with every kind of entry the image keeps.
set -euo pipefail
tree=$1
mkdir -p "$tree/docs" "$tree/src/lib" "$tree/empty"
printf 'PELORIN sample tree.\nEvery entry here goes into the image with its metadata.\n' > "$tree/docs/readme.txt"
printf 'int main() { return 0; }\n' > "$tree/src/main.c"
head -c 200000 /dev/urandom > "$tree/src/lib/blob.bin"
: > "$tree/docs/empty.txt"
ln "$tree/docs/readme.txt" "$tree/src/readme-link.txt"
ln -s ../docs/readme.txt "$tree/src/readme-symlink"
truncate -s 64M "$tree/sparse.img"
if command -v setfattr >/dev/null 2>&1; then
  setfattr -n user.origin -v sample "$tree/docs/readme.txt" 2>/dev/null || true
fi
