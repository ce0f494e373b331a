#!/usr/bin/env bash
# Installs what is needed, builds every target and runs every test:
# Linux (normal and sanitizer builds), Windows under Wine, and a short fuzz run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

for config in linux linux-asan windows fuzz; do
  echo "== build $config"
  "$root/scripts/build.sh" "$config"
done

logs=$(mktemp -d)
run_ctest() {
  local config=$1; shift
  echo "== test $config"
  (cd "$root/build/$config" && ctest -j"$jobs" --output-on-failure --timeout 600 "$@") \
    | tee "$logs/$config.log"
}

run_ctest linux
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest linux-asan

WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
run_ctest windows
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"

echo "== fuzz"
"$root/scripts/fuzz.sh" 20 | tee "$logs/fuzz.log"

passed=0
failed=0
for log in "$logs"/linux.log "$logs"/linux-asan.log "$logs"/windows.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
rm -rf "$logs"
echo "all targets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
