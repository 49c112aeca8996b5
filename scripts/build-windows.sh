#!/usr/bin/env bash
# Builds the receiver library for 32-bit Windows with Debian's mingw-w64 cross
# compiler (posix thread model): build-win32/zntlink/zntlink.dll, and checks
# its export table, imports and version resource.
#   scripts/build-windows.sh          build and check zntlink.dll
#   scripts/build-windows.sh --test   also run the Windows tests under Wine
#
# The Windows tests (the library's protocol tests built for Windows, and
# zntlink.dll loaded by a Windows program against the receiver simulator on a
# pseudo-terminal mapped as a COM port) run on the 32-bit build where this
# machine executes 32-bit programs: the script then installs the i386
# architecture and 32-bit Wine. Where it cannot (a kernel without 32-bit
# support, a failed install, a 32-bit Wine that does not start), the same
# tests run on a 64-bit build of the same sources (build-win64/) under 64-bit
# Wine. The last line names the build the tests ran on, as the DLL test
# program reported it, and for the 64-bit build why; when Wine cannot be
# installed at all the tests are skipped, and the last line says that.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
case "$mode" in
  "" | --test) ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

say() { echo "build-windows: $*"; }

configure_and_build() {  # DIR TOOLCHAIN [CMAKE ARGS...]
  local dir="$1" toolchain="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$dir" -j "$(nproc)"
}

scripts/install-deps.sh g++-mingw-w64-i686
configure_and_build build-win32 mingw-i686.cmake
ctest --test-dir build-win32 -R '^zntlink_dll_exports$' --output-on-failure
say "built build-win32/zntlink/zntlink.dll"
[ "$mode" = --test ] || exit 0

# Why the tests cannot run on the 32-bit DLL here; empty while they can.
why_not_32bit=""

# Whether this machine executes 32-bit x86 programs: a static one that only
# exits, assembled here, runs. Sets why_not_32bit when it does not.
check_32bit_programs() {
  local dir
  dir=$(mktemp -d)
  printf '.globl _start\n_start:\n  movl $1, %%eax\n  xorl %%ebx, %%ebx\n  int $0x80\n' >"$dir/exit.s"
  if ! as --32 "$dir/exit.s" -o "$dir/exit.o" 2>"$dir/error" ||
    ! ld -m elf_i386 "$dir/exit.o" -o "$dir/exit" 2>"$dir/error"; then
    why_not_32bit="a 32-bit test program could not be built here ($(tail -n 1 "$dir/error"))"
  else
    local status=0
    "$dir/exit" 2>"$dir/error" || status=$?
    if [ "$status" -ne 0 ]; then
      local error
      error=$(sed 's/.*: //' "$dir/error" | tail -n 1)
      why_not_32bit="this machine does not execute 32-bit programs (a static i386 program"
      why_not_32bit+=" failed: ${error:-exit status $status}), so 32-bit Wine cannot start"
    fi
  fi
  rm -rf "$dir"
}

# Installs 32-bit Wine, and the i386 architecture it comes from. Sets
# why_not_32bit when that fails.
install_wine32() {
  if ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null &&
    ! dpkg --add-architecture i386; then
    why_not_32bit="the i386 architecture could not be added (dpkg --add-architecture i386 failed)"
    return
  fi
  local log
  log=$(mktemp)
  if ! scripts/install-deps.sh wine32:i386 2>&1 | tee "$log"; then
    local error
    error=$(grep '^E:' "$log" | tail -n 1 || true)
    why_not_32bit="wine32:i386 could not be installed (${error:-$(tail -n 1 "$log")})"
  fi
  rm -f "$log"
}

# Wine: 64-bit always; 32-bit where this machine can run it.
if ! scripts/install-deps.sh wine wine64; then
  say "SKIPPED the Windows tests under Wine: the wine packages could not be installed"
  exit 0
fi
check_32bit_programs
[ -n "$why_not_32bit" ] || install_wine32
if [ -z "$why_not_32bit" ] && ! /usr/lib/wine/wine --version >/dev/null 2>build-win32/wine32.log; then
  why_not_32bit="32-bit Wine did not start ($(tail -n 1 build-win32/wine32.log))"
fi

# The receiver simulator is the Linux program of the normal build.
simulator="$PWD/build/tools/znt_receiver_sim"
if [ ! -x "$simulator" ]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build --target znt_receiver_sim -j "$(nproc)"
fi

if [ -z "$why_not_32bit" ]; then
  dir=build-win32
  loader=wine
  say "running the Windows tests on the 32-bit zntlink.dll under 32-bit Wine"
else
  dir=build-win64
  loader=/usr/lib/wine/wine64
  say "the Windows tests cannot run on the 32-bit zntlink.dll: $why_not_32bit"
  say "they run on a 64-bit build of the same sources (build-win64/) under 64-bit Wine;"
  say "the 32-bit zntlink.dll had the export checks above"
  scripts/install-deps.sh g++-mingw-w64-x86-64
  configure_and_build build-win64 mingw-x86_64.cmake
fi
cmake "$dir" -DTESSAR_RECEIVER_SIMULATOR="$simulator" >/dev/null
cmake --build "$dir" -j "$(nproc)"

# One prefix per build, made once. Wine's server and the services that the
# first program starts keep the output they were started with; started here
# with their output in files, they cannot hold the test runner's pipes open.
export WINEPREFIX="$PWD/$dir/wine-prefix"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# A server already running for this prefix (an earlier run's) serves as well.
wineserver -p >"$dir/wineserver.log" 2>&1 || true
if ! "$loader" wineboot -i >"$dir/wineboot.log" 2>&1; then
  cat "$dir/wineboot.log" >&2
  wineserver -k || true
  echo "build-windows: wineboot failed" >&2
  exit 1
fi
status=0
log="$dir/Testing/Temporary/LastTest.log"
rm -f "$log"
ctest --test-dir "$dir" --output-on-failure --timeout 120 || status=$?
wineserver -k >/dev/null 2>&1 || true

# The DLL test program says how wide its process is, and with it the DLL.
bits=$(sed -n 's/^dll_wine_test: zntlink.dll loaded in a \([0-9]*\)-bit process.*/\1/p' \
  "$log" 2>/dev/null | head -n 1)
result=passed
[ "$status" -eq 0 ] || result=FAILED
case "$bits" in
  32) say "the Windows tests $result on the 32-bit zntlink.dll under 32-bit Wine" ;;
  64) say "the Windows tests $result on the 64-bit build under 64-bit Wine, because" \
    "${why_not_32bit:-(no reason was recorded)}" ;;
  *)
    say "the Windows tests $result, and dll_wine_test did not report which build it ran on"
    status=1
    ;;
esac
exit "$status"
