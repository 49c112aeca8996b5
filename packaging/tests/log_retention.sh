#!/usr/bin/env bash
# The log retention script on two homes of its own making (the default home
# and an instance's): with the default of 12 months, only the library's log
# files last written more than 12 months ago go; fresh logs, the library and
# port links (old or not), other old files and files above zntlog/ stay. Then
# a changed retention, 0 (keep everything), and refused values.
#   log_retention.sh SCRIPT
set -euo pipefail
script="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Each case: the path below the homes' directory, its age, what becomes of it
# at 12 months (gone or kept), and at 24 months.
cases=(
  "tessar/zntlog/sy202511.log        13-months  gone  kept"
  "tessar/zntlog/202511_2.log        13-months  gone  kept"
  "tessar/zntlog/sy202412.log        25-months  gone  gone"
  "tessar/zntlog/sy202601.log        11-months  kept  kept"
  "tessar/zntlog/202612_1.log        1-days     kept  kept"
  "tessar/zntlog/sy202612.log        0-days     kept  kept"
  "tessar/zntlog/notes.log           13-months  kept  kept"
  "tessar/zntlog/sy2025.log          13-months  kept  kept"
  "tessar/zntlog/202511_1.log.gz     13-months  kept  kept"
  "tessar/sy202511.log               13-months  kept  kept"
  "tessar/tessard.journal            13-months  kept  kept"
  "tessar/sost.mem                   13-months  kept  kept"
  "tessar-b/zntlog/sy202511.log      13-months  gone  kept"
  "tessar-b/zntlog/202601_3.log      11-months  kept  kept"
)
links=(
  "tessar/zntlog/libzntlink.so  /usr/lib/tessar/libzntlink.so"
  "tessar/zntlog/COM3           /dev/serial/by-id/usb-0403_USB_Serial_A1B2C3-if00-port0"
  "tessar/zntlog/sy202410.log   /dev/null"
  "tessar-b/zntlog/COM4         /dev/ttyUSB1"
)
make_tree() {
  rm -rf "$scratch/homes"
  local entry path age
  for entry in "${cases[@]}"; do
    read -r path age _ <<<"$entry"
    mkdir -p "$(dirname "$scratch/homes/$path")"
    touch -d "${age/-/ } ago" "$scratch/homes/$path"
  done
  for entry in "${links[@]}"; do
    read -r path target <<<"$entry"
    ln -s "$target" "$scratch/homes/$path"
    # The link itself as old as a log that goes.
    touch -h -d "30 months ago" "$scratch/homes/$path"
  done
}
# $1: the column of the cases that applies (3 or 4), or "all" for all kept.
check_tree() {
  local entry path column="$1" expected
  for entry in "${cases[@]}"; do
    path="$(awk '{ print $1 }' <<<"$entry")"
    expected=kept
    [ "$column" = all ] || expected="$(awk -v c="$column" '{ print $c }' <<<"$entry")"
    if [ "$expected" = gone ] && [ -e "$scratch/homes/$path" ]; then
      fail "$2: $path was kept"
    elif [ "$expected" = kept ] && [ ! -e "$scratch/homes/$path" ]; then
      fail "$2: $path was removed"
    fi
  done
  for entry in "${links[@]}"; do
    read -r path _ <<<"$entry"
    [ -L "$scratch/homes/$path" ] || fail "$2: the link $path was removed"
  done
}
run() {
  env "$@" sh "$script" "$scratch/homes/tessar" "$scratch/homes/tessar-b" \
    "$scratch/homes/tessar-none" >"$scratch/out" 2>&1
}

make_tree
run -u TESSAR_LOG_MONTHS || fail "the default: exit status $?: $(cat "$scratch/out")"
check_tree 3 "the default"
grep -q "homes/tessar/zntlog: 3 log files older than 12 months removed" "$scratch/out" ||
  fail "the default's report: $(cat "$scratch/out")"
make_tree
run TESSAR_LOG_MONTHS=024 || fail "24 months: exit status $?: $(cat "$scratch/out")"
check_tree 4 "24 months"
make_tree
run TESSAR_LOG_MONTHS=0 || fail "0: exit status $?: $(cat "$scratch/out")"
check_tree all "0 months"
for value in abc -1 12x 1201 99999 ''; do
  make_tree
  status=0
  run TESSAR_LOG_MONTHS="$value" || status=$?
  if [ -n "$value" ]; then
    [ "$status" = 2 ] || fail "TESSAR_LOG_MONTHS=$value: exit status $status"
    grep -q "is no number of months 0-1200" "$scratch/out" || fail "TESSAR_LOG_MONTHS=$value: $(cat "$scratch/out")"
    check_tree all "TESSAR_LOG_MONTHS=$value"
  else
    # Empty: the default.
    check_tree 3 "an empty TESSAR_LOG_MONTHS"
  fi
done

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "log retention: only old log files removed"
