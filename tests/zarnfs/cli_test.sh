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
# The same with EXPECTED-OUTPUT a shell pattern: a count of compressed bytes
# follows the timestamps the files were made with.
check_like() {  # check_like NAME EXPECTED-RC EXPECTED-PATTERN COMMAND...
  local name=$1 rc=$2 want=$3
  shift 3
  local got status
  got=$("$@" 2>&1)
  status=$?
  # shellcheck disable=SC2254
  case "$got" in
    $want) [ "$status" -eq "$rc" ] && { passed=$((passed + 1)); return; } ;;
  esac
  failed=$((failed + 1))
  printf 'FAIL %s: exit %s (want %s)\n--- got\n%s\n--- want\n%s\n' "$name" "$status" "$rc" "$got" "$want"
}
check "ls root" 0 $'again.txt\ndocs' "$pelorin" ls img
check "ls -l --windows dir" 0 "-a----   2            6 2022-06-18 04:26:40 hello.txt [streams]" \
  "$pelorin" ls img docs -l --windows
# No descriptor: the mount shows the entry as the mounting user's, and so does ls.
check "ls -ln --utc dir" 0 "-rw-r--r-- 2 $(id -u) $(id -g) 6 2022-06-18 04:26 hello.txt" "$pelorin" ls img docs -ln --utc
check "ls a file, case-insensitive" 0 "HELLO.TXT" "$pelorin" ls img DOCS/HELLO.TXT
check "cat" 0 "hello" "$pelorin" cat img 'docs\hello.txt'
check "cat a stream" 0 "abc" "$pelorin" cat img docs/hello.txt:note
check "cat a missing stream" 1 "pelorin: docs/hello.txt:nope: 0x80070002 The system cannot find the file specified." \
  "$pelorin" cat img docs/hello.txt:nope
check "verify" 0 "img: ok" "$pelorin" verify img
check "verify by absolute path" 0 "$work/img: ok" "$pelorin" verify "$work/img"
check "info" 0 "$(printf '%-14s %s\n' entries 5 records 4 bytes 11 'zero bytes' 0 'stored bytes' 11 'shared bytes' 10 'unique bytes' 1 compressed 11 'base images' img)" \
  "$pelorin" info next
check "missing image" 1 "pelorin: nothing: 0x80070002 The system cannot find the file specified." "$pelorin" verify nothing
echo "not an image" > plain
check "not an image" 1 "pelorin: plain: is not an image (0x8007000B An attempt was made to load a program with an incorrect format.)" \
  "$pelorin" ls plain
check "a Linux name no Windows name has" 1 "pelorin: a|b: 0x80070002 The system cannot find the file specified." \
  "$pelorin" ls img 'a|b'
streams_note="pelorin: extract: named streams left out (a plain Linux directory has none): 1"
check "extract" 0 "$streams_note" "$pelorin" extract img out
check "extracted data" 0 "hello" cat out/docs/hello.txt
check "extracted hard link" 0 "" test out/again.txt -ef out/docs/hello.txt
# A run again finishes what is missing and keeps what an earlier one put in
# place; an entry that is not the image's is in the way.
check "extract over an extracted tree" 0 "pelorin: extract: entries already in place (from an earlier run), kept: 2
$streams_note" "$pelorin" extract img out
rm out/again.txt
check "extract again puts back what is missing" 0 "$streams_note" "$pelorin" extract img out
check "the name put back is a link again" 0 "" test out/again.txt -ef out/docs/hello.txt
printf changed > out/docs/hello.txt
check "extract over a changed file" 1 "pelorin: extract img: out/again.txt: 0x80070050 The file exists." \
  "$pelorin" extract img out
check "extract --overwrite" 0 "$streams_note" "$pelorin" extract img out --overwrite
check "extract a subtree, quiet" 0 "" "$pelorin" extract -q img part docs
check "extract a missing path" 1 "pelorin: extract img: part/docs/nope: 0x80070002 The system cannot find the file specified." \
  "$pelorin" extract img part docs/nope
# A name that would drive a terminal is escaped, on a terminal and into a
# pipe alike; --literal writes it byte for byte into a pipe and harmless on
# a terminal.
mkdir -p escapes && touch "escapes/a$(printf '\033')[31mred" "escapes/b$(printf '\302\233')2J"
"$pelorin" create escapes.zarn escapes || failed=$((failed + 1))
check "names into a pipe" 0 "'a'\$'\\033''[31mred'
'b'\$'\\302\\233''2J'" "$pelorin" ls escapes.zarn
check "names into a pipe, literal" 0 "a$(printf '\033')[31mred
b$(printf '\302\233')2J" "$pelorin" ls escapes.zarn --literal
on_terminal() { script -qec "$*" /dev/null | tr -d '\r'; }
check "names on a terminal" 0 "'a'\$'\\033''[31mred'
'b'\$'\\302\\233''2J'" on_terminal "$pelorin" ls escapes.zarn
check "names on a terminal, literal" 0 $'a?[31mred\nb?2J' on_terminal "$pelorin" ls escapes.zarn --literal
rm -rf escapes escapes.zarn  # its data file (metadata only) is left for gc
check_like "gc keeps used data" 0 "images kept 2, data files removed 1, temporaries removed 0, bytes freed [1-9]*" "$pelorin" gc .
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
check_like "gc removes unused data" 0 "images kept 1, data files removed 1, temporaries removed 0, bytes freed [1-9]*" "$pelorin" gc .
# The paths the commands are given hold what Windows refuses in a name
# (':' and '?'), a '\' and a byte that is not UTF-8: each names its file, as
# names inside a tree do.
odd=$'a:b?c/back\\slash\xff'
mkdir -p "$odd/src/sub" && printf 'in an odd place' > "$odd/src/sub/f"
check "create at odd paths" 0 "" "$pelorin" create "$odd/x:y.zarn" "$odd/src"
check "extend at odd paths" 0 "" "$pelorin" create "$odd/x:y.zarn" "$odd/src" --image-root again
check "ls at an odd path" 0 $'again\nsub' "$pelorin" ls "$odd/x:y.zarn"
check "cat at an odd path" 0 "in an odd place" "$pelorin" cat "$odd/x:y.zarn" again/sub/f
check "verify at an odd path" 0 "$odd/x:y.zarn: ok" "$pelorin" verify "$odd/x:y.zarn"
check "info at an odd path" 0 "entries        6" sh -c '"$0" info "$1" | head -1' "$pelorin" "$odd/x:y.zarn"
check "extract from and to odd paths" 0 "" "$pelorin" extract -q "$odd/x:y.zarn" "$odd/out"
check "extracted at an odd path" 0 "in an odd place" cat "$odd/out/sub/f"
check "gc at an odd path" 0 "images kept 1, data files removed 0, temporaries removed 0, bytes freed 0" \
  "$pelorin" gc "$odd"
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  mounted=$("$pelorin" mount "$odd/x:y.zarn" 2>&1)
  volume=${mounted%% *}
  check "mount at an odd path" 0 "in an odd place" cat "${mounted#* }/sub/f"
  check "unmount it" 0 "" "$pelorin" unmount "$volume"
fi
rm -rf "a:b?c"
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
# Wrong arguments: exit status 2, a line naming the fault, then the usage.
usage_error() {  # usage_error NAME FIRST-LINE USAGE COMMAND...
  local name=$1 first=$2 usage=$3 command
  shift 3
  command=${usage%% [[A-Z]*}
  check "$name" 2 "$first
Usage: $usage
Try '$command --help' for more." "$@"
}
usage_error "no command" "pelorin: a command is required" "pelorin [OPTIONS] [COMMAND]" "$pelorin"
usage_error "an unknown command" "pelorin: frob is no command" "pelorin [OPTIONS] [COMMAND]" "$pelorin" frob
usage_error "a missing argument" "pelorin cat: PATH is required" "pelorin cat [OPTIONS] IMAGE PATH" "$pelorin" cat img
usage_error "an argument too many" "pelorin verify: unexpected argument more" "pelorin verify [OPTIONS] IMAGE" \
  "$pelorin" verify img more
usage_error "an unknown option" "pelorin ls: unknown option -x" "pelorin ls [OPTIONS] IMAGE [PATH]" "$pelorin" ls img -x
mkdir levels
usage_error "a compression level that is none" \
  "pelorin create: --compression: expected none, fast, default, best or a level 0-22, not \"23\"" \
  "pelorin create [OPTIONS] IMAGE SOURCE" "$pelorin" create levels.zarn levels --compression 23
usage_error "a compression level by a wrong name" \
  "pelorin create: --compression: expected none, fast, default, best or a level 0-22, not \"Best\"" \
  "pelorin create [OPTIONS] IMAGE SOURCE" "$pelorin" create levels.zarn levels --compression Best
# Every level reads the same tree back.
seq 1 20000 > levels/numbers && head -c 100000 /dev/urandom > levels/noise
for level in none fast default best 3; do
  check "create --compression $level" 0 "" "$pelorin" create -q "level-$level.zarn" levels --compression "$level"
  check "verify at $level" 0 "level-$level.zarn: ok" "$pelorin" verify "level-$level.zarn"
  check "read at $level" 0 "$(cat levels/numbers)" "$pelorin" cat "level-$level.zarn" numbers
done
rm -rf levels level-*.zarn
"$pelorin" --help > /dev/null
check "help exits 0" 0 "" true
echo "cli: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
