#!/usr/bin/env bash
# Runs a Windows test program under Wine against the receiver simulator: the
# simulator serves a Linux pseudo-terminal holding one stored kind-3 message,
# Wine's dosdevices/com<PORT> link maps it as COM<PORT>, and the program runs
# in the directory WORK with ZNT_E2E_PORT=<PORT> and, when DLL is given (not
# "-"), that library as zntlog\zntlink.dll. Lines the program appends to the
# file "to-simulator" in WORK reach the simulator as commands.
#   wine_receiver_port.sh WORK LOADER SIMULATOR TEST_PROGRAM DLL|- [PORT]
# WORK is this test's own directory in the build tree: emptied at the start,
# removed at the end. WINEPREFIX names a prefix made with `wineboot -i`, its
# server already up.
set -euo pipefail
work="$1"
loader="$2"
simulator="$3"
program="$4"
dll="$5"
port="${6:-9}"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"

link="$WINEPREFIX/dosdevices/com$port"
# The link this script makes is recorded in WORK, so that a later run removes
# it only while it still is that link.
record="$work/com-link"

# A run that ctest killed at its time-out (SIGKILL: no trap runs, though ctest
# ends the run's processes with it) left WORK and the COM link behind.
if [ -f "$record" ] && [ -L "$link" ] && [ "$(readlink "$link")" = "$(cat "$record")" ]; then
  rm -f "$link"
fi
rm -rf "$work"

simulator_pid=""
tail_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null
  exec 3>&- 2>/dev/null || true
  [ -n "$simulator_pid" ] && kill "$simulator_pid" 2>/dev/null && wait "$simulator_pid" 2>/dev/null
  if [ -f "$record" ] && [ "$(readlink "$link")" = "$(cat "$record")" ]; then
    rm -f "$link"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$work/zntlog" "$work/simulator"
[ "$dll" = - ] || cp "$dll" "$work/zntlog/zntlink.dll"
mkfifo "$work/commands"
"$simulator" --dir "$work/simulator" --port "$port" <"$work/commands" >"$work/simulator.out" 2>&1 &
simulator_pid=$!
exec 3>"$work/commands"  # the simulator's standard input stays open
for _ in $(seq 100); do
  [ -L "$work/simulator/COM$port" ] && break
  sleep 0.1
done
[ -L "$work/simulator/COM$port" ] || { cat "$work/simulator.out" >&2; echo "the simulator did not start" >&2; exit 1; }
readlink -f "$work/simulator/COM$port" >"$record"
ln -sfn "$(cat "$record")" "$link"

echo "clock 2003-07-09 10:30:48" >&3
echo "msg3 1 000007B2040000000000000000" >&3
touch "$work/to-simulator"
tail -n +1 -f "$work/to-simulator" >&3 &
tail_pid=$!

cd "$work"
# Started in the background so that a signal to this script is handled at
# once (bash holds a trap until a foreground program has ended).
ZNT_E2E_PORT="$port" WINEDEBUG="${WINEDEBUG:--all}" "$loader" "$program" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
program_pid=""
if [ "$status" -ne 0 ]; then
  echo "--- simulator output" >&2
  cat "$work/simulator.out" >&2
fi
exit "$status"
