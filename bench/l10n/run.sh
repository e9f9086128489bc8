#!/usr/bin/env bash
# Formatting cost of our catalogs beside the reference Fluent implementation under
# Node, per message shape, with the ratio. usage: bench/l10n/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
work="$build/bench/l10n/fluent-reference"
cmake --build "$build" --target bench-l10n >/dev/null
mkdir -p "$work"
if [ ! -d "$work/node_modules/@fluent/bundle" ]; then
  cp "$root/kiv-localization/tests/crosscheck/package.json" "$work/package.json"
  (cd "$work" && npm install --no-audit --no-fund --silent)
fi
"$build/bench/l10n/bench-l10n" --benchmark_filter='BM_(Plain|Variable|Number|Plural|DateTime|Term)$' \
  --benchmark_format=csv 2>/dev/null | awk -F, 'NR>1 {gsub(/"/,"",$1); print $1 "\t" $4}' > "$work/ours.tsv"
node "$here/reference.mjs" "$work/node_modules" > "$work/reference.tsv"
printf '%-14s %12s %12s %8s\n' shape "ours ns" "reference ns" ratio
join -t $'\t' <(sort "$work/ours.tsv") <(sort "$work/reference.tsv") |
  awk -F'\t' '{ printf "%-14s %12.1f %12.1f %8.2f\n", $1, $2, $3, $2 / $3 }'
