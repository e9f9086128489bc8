#!/usr/bin/env bash
# Builds and runs Nimbrel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
build="${KIV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/app/nimbrel" ]; then
  echo "Nimbrel is not built yet: the framework packages come first (see README.md)." >&2
  exit 1
fi
exec "$build/app/nimbrel" "$@"
