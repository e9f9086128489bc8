#!/usr/bin/env bash
# Builds everything (tests and benchmarks) and runs every test: GUI tests under a
# virtual X server, bus tests inside a private session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"

build="${KIV_BUILD_DIR:-$root/build}"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KIV_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

cd "$build"
xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- \
  ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
