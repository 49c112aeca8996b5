#!/usr/bin/env bash
# Builds the Debian packages tessar_<version>_amd64.deb (the driver, its
# library and service) and tessar-tools_<version>_amd64.deb (the simulators
# and the benchmarks) from the plain build (build/, configured and built first
# when needed) and prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
rm -f build/tessar_*_amd64.deb build/tessar-tools_*_amd64.deb
(cd build && cpack -G DEB -B "$PWD" >cpack.log 2>&1) || {
  cat build/cpack.log
  exit 1
}
ls "$PWD"/build/tessar_*_amd64.deb "$PWD"/build/tessar-tools_*_amd64.deb
