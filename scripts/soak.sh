#!/usr/bin/env bash
# The fault soak: builds what is missing, then runs tessar_soak, which starts
# the real tessard between the receiver simulator and the message-server
# simulator and injects faults at random on both sides and on the local TCP
# service for MINUTES minutes (default 10); then, while alarms flow from the
# receiver and from local TCP clients, it kills the driver with SIGKILL
# (12 times unless --kills says otherwise) and stops it with SIGTERM while the
# server is silent or answers slowly (6 times unless --stops says otherwise),
# starting it again each time. It prints per phase the messages handed over
# and accepted, the events owed, delivered and lost, the duplicates by cause,
# the driver's RSS and descriptors, and the restarts; exit status 0 only when
# no phase lost an accepted event. The driver's home is out/soak/ (kept for a
# look after the run).
#   scripts/soak.sh [MINUTES] [tessar_soak options, e.g. --seed N --kills K --stops T]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: $0 [MINUTES] [--seed N] [--kills K] [--stops T] [--round-seconds R]" >&2
  exit 2
fi
shift || true

scripts/install-deps.sh
mkdir -p build out
(
  flock 9
  [ -f build/build.ninja ] ||
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target tessar_soak
) 9>build/.soak-build.lock
if [ ! -x build/tools/tessar_soak ]; then
  echo "soak: build/tools/tessar_soak was not built (is Qt 6 Widgets installed?)" >&2
  exit 1
fi
exec build/tools/tessar_soak --minutes "$minutes" --home out/soak "$@"
