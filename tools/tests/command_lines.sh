#!/usr/bin/env bash
# The command line of each program given: --help prints its usage and exits
# 0, --version prints "NAME VERSION" and exits 0, and an unknown option is
# refused on standard error with exit status 2 before anything runs.
#   command_lines.sh VERSION PROGRAM...
set -uo pipefail
version="$1"
shift
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT

for program in "$@"; do
  name="$(basename "$program")"
  # A program that ran instead of refusing would be stopped here.
  timeout 10 "$program" --help >"$out" 2>"$err" </dev/null
  status=$?
  [ $status = 0 ] || fail "$name --help: exit status $status"
  grep -q "^Usage: $name" "$out" || fail "$name --help printed no usage: $(head -c 300 "$out")"

  timeout 10 "$program" --version >"$out" 2>"$err" </dev/null
  status=$?
  [ $status = 0 ] || fail "$name --version: exit status $status"
  [ "$(cat "$out")" = "$name $version" ] || fail "$name --version printed: $(head -c 300 "$out")"

  timeout 10 "$program" --no-such-option >"$out" 2>"$err" </dev/null
  status=$?
  [ $status = 2 ] || fail "$name --no-such-option: exit status $status"
  grep -q -- "--no-such-option" "$err" || fail "$name names no unknown option: $(head -c 300 "$err")"
done

[ $failures = 0 ] && echo "$# programs: --help, --version and an unknown option as expected"
[ $failures = 0 ]
