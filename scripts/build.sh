#!/usr/bin/env bash
# Builds one configuration: build.sh linux | linux-asan | windows | fuzz
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-linux}
jobs=$(nproc)
common=(-G Ninja -DPELORIN_WERROR=ON)
case "$config" in
  linux)      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_BENCH=ON) ;;
  linux-asan) args=(-DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=ON) ;;
  windows)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake") ;;
  fuzz)       args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                    -DPELORIN_BUILD_FUZZ=ON -DPELORIN_BUILD_TESTS=OFF -DPELORIN_WERROR=OFF) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$config" "${common[@]}" "${args[@]}" >/dev/null
cmake --build "$root/build/$config" -j"$jobs"
