#!/usr/bin/env bash
# The store's commands of `pelorin`: output, exit codes and failure lines.
#   cli_test.sh PELORIN MAKE_CLI_IMAGE
set -uo pipefail
pelorin=$1
maker=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$maker" "$work" || { echo "could not make the test image"; exit 1; }
passed=0
failed=0
check() {  # check NAME EXPECTED-RC EXPECTED-OUTPUT COMMAND...
  local name=$1 rc=$2 want=$3
  shift 3
  local got status
  got=$("$@" 2>&1)
  status=$?
  if [ "$status" -eq "$rc" ] && [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: exit %s (want %s)\n--- got\n%s\n--- want\n%s\n' "$name" "$status" "$rc" "$got" "$want"
  fi
}
check "ls root" 0 $'again.txt\ndocs' "$pelorin" ls img
check "ls -l dir" 0 "-a----   2            6 2022-06-18 04:26:40 hello.txt [streams]" "$pelorin" ls img docs -l
check "ls a file, case-insensitive" 0 "HELLO.TXT" "$pelorin" ls img DOCS/HELLO.TXT
check "cat" 0 "hello" "$pelorin" cat img 'docs\hello.txt'
check "cat a stream" 0 "abc" "$pelorin" cat img docs/hello.txt:note
check "cat a missing stream" 1 "pelorin: docs/hello.txt:nope: 0x80070002 The system cannot find the file specified." \
  "$pelorin" cat img docs/hello.txt:nope
check "verify" 0 "img: ok" "$pelorin" verify img
check "verify by absolute path" 0 "$work/img: ok" "$pelorin" verify "$work/img"
check "info" 0 "$(printf '%-14s %s\n' entries 5 records 4 bytes 11 'zero bytes' 0 'stored bytes' 11 'shared bytes' 10 'unique bytes' 1 'base images' img)" \
  "$pelorin" info next
check "missing image" 1 "pelorin: nothing: 0x80070002 The system cannot find the file specified." "$pelorin" verify nothing
echo "not an image" > plain
check "not an image" 1 "pelorin: plain: 0x8007000B An attempt was made to load a program with an incorrect format." \
  "$pelorin" ls plain
check "a Linux name no Windows name has" 1 "pelorin: a|b: 0x80070002 The system cannot find the file specified." \
  "$pelorin" ls img 'a|b'
check "gc keeps used data" 0 "images kept 2, data files removed 0, temporaries removed 0, bytes freed 0" "$pelorin" gc .
rm next
check "gc removes unused data" 0 "images kept 1, data files removed 1, temporaries removed 0, bytes freed 1055" "$pelorin" gc .
check "no command" 1 $'A subcommand is required\nRun with --help for more information.' "$pelorin"
"$pelorin" --help > /dev/null
check "help exits 0" 0 "" true
echo "cli: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
