#!/usr/bin/env bash
# Builds and runs bench-reactive and the same shapes on alien-signals (Node 20), then
# prints the time per shape and the ratio (ours / theirs; below 1 means we are faster).
#
#   bench/reactive/run.sh [rounds]     (default 3 rounds; the best round of each counts)
#
# The JavaScript package is installed with npm into bench/reactive/js/node_modules
# (git-ignored) on the first run. The machine should be otherwise idle: both sides are
# timed in wall-clock time, interleaved round by round.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KIV_BENCH_BUILD_DIR:-$root/build-bench}"
rounds="${1:-3}"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  as_root apt-get install -y nodejs npm
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "run.sh: Node 20 or later is needed (found $(node --version))" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target bench-reactive

if [ ! -d "$here/js/node_modules/alien-signals" ]; then
  (cd "$here/js" && npm install --no-audit --no-fund --no-package-lock)
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
  echo "round $r/$rounds: bench-reactive" >&2
  "$build/bench/reactive/bench-reactive" --benchmark_min_time=0.5 --benchmark_format=json \
    >"$out/cpp-$r.json"
  echo "round $r/$rounds: alien-signals" >&2
  (cd "$here/js" && node bench.mjs) >"$out/js-$r.json"
done

node "$here/js/compare.mjs" "$out" "$rounds"
