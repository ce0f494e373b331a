#!/usr/bin/env bash
# Installs what is needed, builds every target and runs every test:
# Linux (normal and sanitizer builds), Windows under Wine, and a short fuzz run.
# Every configuration is built and tested even when another fails; a failed
# build or step counts as one failure, a failed test as one. The last line is
# the tally, and the exit status is non-zero when anything failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
configs=(linux linux-asan windows fuzz)

passed=0
failed=0
failures=()
fail() {
  failed=$((failed + 1))
  failures+=("$1")
  echo "!! failed: $1"
}

"$root/scripts/install-deps.sh" || fail "install-deps"

declare -A built=()
for config in "${configs[@]}"; do
  echo "== build $config"
  if "$root/scripts/build.sh" "$config"; then
    built[$config]=1
  else
    fail "build $config"
  fi
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one configuration's tests and adds its passed and failed tests to the
# tally; a run that ends without ctest's summary counts as one failure.
run_ctest() {
  local config=$1 log="$logs/$1.log"
  echo "== test $config"
  if [ -z "${built[$config]:-}" ]; then
    echo "(not built: no tests run)"
    return
  fi
  (cd "$root/build/$config" && ctest -j"$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local line total bad
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    fail "test $config: no summary from ctest (exit status $status)"
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -gt 0 ]; then
    failures+=("test $config: $bad of $total tests")
  elif [ "$status" -ne 0 ]; then
    fail "test $config: ctest exit status $status"
  fi
}

run_ctest linux
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest linux-asan

WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 || fail "wineboot"
run_ctest windows
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"

echo "== fuzz"
if [ -n "${built[fuzz]:-}" ]; then
  "$root/scripts/fuzz.sh" 20 || fail "fuzz"
else
  echo "(not built: no fuzz run)"
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo "== failures"
  printf '  %s\n' "${failures[@]}"
fi
echo "all targets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
