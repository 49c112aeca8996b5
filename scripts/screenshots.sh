#!/usr/bin/env bash
# Regenerates the pictures of the driver window in docs/: docs/tessard-default.png
# (page "Default": receiver link up, server link up, one alarm counted, the
# connection log filled), docs/tessard-setup.png (page "setup" after a scan)
# and docs/tessard-password.png (the password form). The window runs over a
# fake receiver and talks to the message-server simulator on loopback; the
# pictures are taken from a virtual X screen (Xvfb), installed when missing.
# Without it (or with --offscreen) the windows paint themselves instead.
#   BUILD_DIR=build-x scripts/screenshots.sh   builds in another directory
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"

offscreen=0
[ "${1:-}" = "--offscreen" ] && offscreen=1

if [ "$offscreen" = 0 ] && ! command -v xvfb-run >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq xvfb xauth >/dev/null
  elif command -v sudo >/dev/null; then
    sudo apt-get update -qq && sudo apt-get install -y -qq xvfb xauth >/dev/null
  fi
fi

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 2 --target window_screenshots tessar_server_sim
mkdir -p docs

# The message-server simulator on a port of its own choosing.
server_output=$(mktemp)
"$build/tools/tessar_server_sim" --port 0 --quiet </dev/null >"$server_output" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$server_output"' EXIT
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$server_output")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the message-server simulator did not start" >&2; exit 1; }

if [ "$offscreen" = 0 ] && command -v xvfb-run >/dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/driver/tests/window_screenshots" docs "$port"
else
  echo "no Xvfb: the windows paint themselves (offscreen)" >&2
  QT_QPA_PLATFORM=offscreen "$build/driver/tests/window_screenshots" docs "$port"
fi
ls -l docs/tessard-default.png docs/tessard-setup.png docs/tessard-password.png
