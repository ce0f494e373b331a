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
streams_note="pelorin: extract: named streams left out (a plain Linux directory has none): 1"
check "extract" 0 "$streams_note" "$pelorin" extract img out
check "extracted data" 0 "hello" cat out/docs/hello.txt
check "extracted hard link" 0 "" test out/again.txt -ef out/docs/hello.txt
check "extract over an extracted tree" 1 "pelorin: extract img: out/again.txt: 0x80070050 The file exists." \
  "$pelorin" extract img out
check "extract --overwrite" 0 "$streams_note" "$pelorin" extract img out --overwrite
check "extract a subtree, quiet" 0 "" "$pelorin" extract -q img part docs
check "extract a missing path" 1 "pelorin: extract img: part/docs/nope: 0x80070002 The system cannot find the file specified." \
  "$pelorin" extract img part docs/nope
# A name that would drive a terminal is shown harmless there, and byte for
# byte into a pipe.
mkdir -p escapes && touch "escapes/a$(printf '\033')[31mred" "escapes/b$(printf '\302\233')2J"
"$pelorin" create escapes.zarn escapes || failed=$((failed + 1))
check "names into a pipe" 0 "a$(printf '\033')[31mred
b$(printf '\302\233')2J" "$pelorin" ls escapes.zarn
on_terminal() { script -qec "$*" /dev/null | tr -d '\r'; }
check "names on a terminal" 0 $'a?[31mred\nb?2J' on_terminal "$pelorin" ls escapes.zarn
rm -rf escapes escapes.zarn  # its data file (metadata only) is left for gc
check "gc keeps used data" 0 "images kept 2, data files removed 1, temporaries removed 0, bytes freed 990" "$pelorin" gc .
# gc stops at an image it cannot read, and names it.
mkdir damaged && cp -r img zarnfs.data damaged/ && printf x >> damaged/img
check "gc names the damaged image" 1 "pelorin: damaged/img: 0x80070570 The file or directory is corrupted and unreadable." \
  "$pelorin" gc damaged
# A missing data file is not found, and the store's log names it.
mkdir missing && cp img missing/ && mkdir missing/zarnfs.data
got=$("$pelorin" ls missing/img 2>&1)
case "$got" in
  *"data file "*".zpk cannot be opened (0x80070002)"*"pelorin: missing/img: 0x80070002 The system cannot find the file specified.")
    passed=$((passed + 1)) ;;
  *) failed=$((failed + 1)); printf 'FAIL a missing data file:\n%s\n' "$got" ;;
esac
rm -rf damaged missing
rm next
check "gc removes unused data" 0 "images kept 1, data files removed 1, temporaries removed 0, bytes freed 1055" "$pelorin" gc .
check "mount with a volume that is no GUID" 1 "pelorin: mount img: --volume 1234: 0x80070057 The parameter is incorrect." \
  "$pelorin" mount img --volume 1234
# Where /dev/fuse cannot be opened, the mount says so and why.
if unshare -m true 2>/dev/null; then
  check "mount without /dev/fuse" 1 "zarnfs: mounting $work/img failed (0x800710DF): /dev/fuse cannot be opened: No such file or directory
pelorin: mount img: 0x800710DF The device is not ready for use." \
    unshare -m sh -c 'mount -t tmpfs none /dev && exec "$0" mount img' "$pelorin"
fi
check "unmount of text that is no GUID" 1 "pelorin: unmount 1234: 0x80070057 The parameter is incorrect." \
  "$pelorin" unmount 1234
check "no command" 1 "pelorin: A subcommand is required (see pelorin --help)" "$pelorin"
check "an unknown command" 1 "pelorin: frob is no command (see pelorin --help)" "$pelorin" frob
check "a missing argument" 1 "pelorin cat: PATH is required (see pelorin cat --help)" "$pelorin" cat img
check "an argument too many" 1 "pelorin verify: The following argument was not expected: more (see pelorin verify --help)" \
  "$pelorin" verify img more
check "an unknown option" 1 "pelorin ls: The following argument was not expected: -x (see pelorin ls --help)" \
  "$pelorin" ls img -x
"$pelorin" --help > /dev/null
check "help exits 0" 0 "" true
echo "cli: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
