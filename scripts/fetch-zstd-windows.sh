#!/usr/bin/env bash
# Builds libzstd for the Windows cross-build from Debian's own source package,
# the same version as the machine's libzstd-dev, so that both targets compress
# with one library. The source comes through an apt configuration of its own
# (deb-src lines for the archives the machine already uses, its own lists and
# cache), so the machine's apt setup is left as it is.
#
#   scripts/fetch-zstd-windows.sh [DEPS-DIR]     (default: build/deps)
#
# Leaves DEPS-DIR/zstd-mingw64/{include,lib} and does nothing when they are
# there for this version already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$root/build/deps}
prefix=$deps/zstd-mingw64
cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar

version=$(dpkg-query -W -f='${Version}' libzstd-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "libzstd-dev is not installed (scripts/install-deps.sh)" >&2; exit 1; }
if [ -f "$prefix/version" ] && [ "$(cat "$prefix/version")" = "$version" ] &&
   [ -f "$prefix/lib/libzstd.a" ]; then
  exit 0
fi

apt_dir=$deps/apt
rm -rf "$apt_dir" && mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" \
  "$apt_dir/cache/archives/partial" "$apt_dir/src"
# deb-src twins of the machine's Debian sources (deb822 or one-line form).
sources=$apt_dir/sources.list.d/pelorin-src.list
: >"$sources"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -nE 's/^deb (\[[^]]*\] )?(https?:\/\/[^ ]*debian[^ ]*) (.*)$/deb-src \1\2 \3/p' "$file" >>"$sources"
done
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk -v RS= '/Types:[^\n]*deb/ && /URIs:[^\n]*debian/ {
      uri = ""; suites = ""; comps = ""; key = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", lines[i]); uri = lines[i] }
        if (lines[i] ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", lines[i]); suites = lines[i] }
        if (lines[i] ~ /^Components:/) { sub(/^Components:[ \t]*/, "", lines[i]); comps = lines[i] }
        if (lines[i] ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", lines[i]); key = lines[i] }
      }
      split(suites, s, " ")
      for (j in s) printf "deb-src %s%s %s %s\n", (key != "" ? "[signed-by=" key "] " : ""), uri, s[j], comps
    }' "$file" >>"$sources"
done
[ -s "$sources" ] || { echo "no Debian archive found in the machine's apt sources" >&2; exit 1; }

apt_opts=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0"
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update
(cd "$apt_dir/src" && apt-get "${apt_opts[@]}" -qq source --download-only "libzstd=$version")
dsc=$(ls "$apt_dir/src"/libzstd_*.dsc | head -n 1)
(cd "$apt_dir/src" && dpkg-source -x "$dsc" tree >/dev/null 2>&1)

# The image store needs only compression and decompression of the current
# format: no dictionary builder, no legacy formats.
log=$apt_dir/make.log
if ! make -C "$apt_dir/src/tree/lib" -j"$(nproc)" CC="$cc" AR="$ar" \
     ZSTD_LIB_DICTBUILDER=0 ZSTD_LEGACY_SUPPORT=0 libzstd.a >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "building libzstd for Windows failed" >&2
  exit 1
fi
rm -rf "$prefix" && mkdir -p "$prefix/include" "$prefix/lib"
cp "$apt_dir/src/tree/lib/libzstd.a" "$prefix/lib/"
cp "$apt_dir/src/tree/lib/zstd.h" "$apt_dir/src/tree/lib/zstd_errors.h" "$prefix/include/"
echo "$version" >"$prefix/version"
rm -rf "$apt_dir"
echo "libzstd $version for Windows: $prefix"
