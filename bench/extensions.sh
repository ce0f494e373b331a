#!/usr/bin/env bash
# Many extensions of one image of a small tree, by `pelorin create IMAGE TREE`
# run again and again, with two builds of PELORIN side by side in one run
# (the peer is a reference build, e.g. of the main branch):
#
#   adding     each run adds one small file to the tree first
#   unchanged  the tree stays as it is
#
# For each: the time of one extension at the start (median of the first
# ten) and at the end (median of the last ten), the image file's size, the data
# files in the folder and their bytes, the length of the chain of base images
# `info` lists, the time of `info` (median of RUNS, default 5), and the data
# files and the bytes they take on disk once `gc` has run, each
# with the ratio of this build to the reference (below 1.0: smaller or
# faster).
#
#   bench/extensions.sh [REFERENCE-BUILD-DIR] [BUILD-DIR] [EXTENSIONS]
#   (defaults: /work/ref-move/build/linux, build/linux, 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-/work/ref-move/build/linux}
build=${2:-$root/build/linux}
count=${3:-300}
runs=${RUNS:-5}
for dir in "$reference" "$build"; do
  [ -x "$dir/bin/pelorin" ] || { echo "build first: $dir/bin/pelorin is missing" >&2; exit 2; }
done
command -v bc >/dev/null || { echo "missing bc (scripts/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/extensions-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
ms() { echo "scale=2; $1 / 1000000" | bc; }
ratio() { if [ "$(echo "$2 == 0" | bc)" = 1 ]; then echo "-"; else echo "scale=3; $1 / $2" | bc; fi; }

# One scenario with one build: "first last image datafiles databytes chain info" in $work/$1-$2/result.
scenario() {
  local name=$1 which=$2 pelorin=$3/bin/pelorin
  local dir=$work/$name-$which
  mkdir -p "$dir/tree/docs" "$dir/images"
  printf 'hello\n' >"$dir/tree/docs/readme.txt"
  printf 'top\n' >"$dir/tree/top.txt"
  local image=$dir/images/img.zarn
  "$pelorin" create --quiet "$image" "$dir/tree"
  local -a times=()
  local i start
  for ((i = 1; i <= count; i++)); do
    [ "$name" = adding ] && printf 'file %d\n' "$i" >"$dir/tree/docs/f$i.txt"
    start=$(now)
    "$pelorin" create --quiet "$image" "$dir/tree"
    times+=($(($(now) - start)))
  done
  local first last
  first=$(printf '%s\n' "${times[@]:0:10}" | sort -n | sed -n 5p)
  last=$(printf '%s\n' "${times[@]:count-10:10}" | sort -n | sed -n 5p)
  local -a infos=()
  for ((i = 0; i < runs; i++)); do
    start=$(now)
    "$pelorin" info "$image" >"$dir/info"
    infos+=($(($(now) - start)))
  done
  local info
  info=$(printf '%s\n' "${infos[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  local chain
  chain=$(sed -n 's/^base images *//p' "$dir/info")
  [ "$chain" = none ] && chain=0 || chain=$(echo "$chain" | tr -cd '<' | wc -c | awk '{print $1 + 1}')
  local files bytes
  files=$(find "$dir/images/zarnfs.data" -maxdepth 1 -type f -name '*.zpk' | wc -l)
  bytes=$(find "$dir/images/zarnfs.data" -maxdepth 1 -type f -name '*.zpk' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  "$pelorin" verify "$image" >/dev/null || { echo "verify failed: $name with $which" >&2; exit 1; }
  "$pelorin" gc "$dir/images" >/dev/null
  local kept disk
  kept=$(find "$dir/images/zarnfs.data" -maxdepth 1 -type f -name '*.zpk' | wc -l)
  disk=$(du -s --block-size=1 "$dir/images/zarnfs.data" | cut -f1)
  echo "$first $last $(stat -c %s "$image") $files $bytes $chain $info $kept $disk" >"$dir/result"
}

echo "== $count extensions of a small tree; reference $reference, this build $build"
printf '%-10s %-22s %14s %14s %8s\n' scenario figure reference this ratio
for name in adding unchanged; do
  scenario "$name" reference "$reference"
  scenario "$name" this "$build"
  read -r rf rl ri rn rb rc rq rk rd <"$work/$name-reference/result"
  read -r tf tl ti tn tb tc tq tk td <"$work/$name-this/result"
  row() { printf '%-10s %-22s %14s %14s %8s\n' "$name" "$1" "$2" "$3" "$(ratio "$3" "$2")"; }
  row "first extension ms" "$(ms "$rf")" "$(ms "$tf")"
  row "last extension ms" "$(ms "$rl")" "$(ms "$tl")"
  row "image bytes" "$ri" "$ti"
  row "data files" "$rn" "$tn"
  row "data bytes" "$rb" "$tb"
  row "base images" "$rc" "$tc"
  row "info ms" "$(ms "$rq")" "$(ms "$tq")"
  row "data files after gc" "$rk" "$tk"
  row "disk bytes after gc" "$rd" "$td"
done
