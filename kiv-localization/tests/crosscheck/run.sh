#!/usr/bin/env bash
# Cross-check of our Fluent resolver against the reference implementation under Node.
# usage: run.sh OURS_BINARY WORK_DIR   (WORK_DIR holds the npm install; it is in the build tree)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ours=$1
work=$2
mkdir -p "$work"
if [ ! -d "$work/node_modules/@fluent/bundle" ] || ! cmp -s "$here/package.json" "$work/package.json"; then
  cp "$here/package.json" "$work/package.json"
  (cd "$work" && npm install --no-audit --no-fund --silent)
fi
"$ours" "$here/cases.ftl" "$here/cases.json" > "$work/ours.json"
node "$here/reference.mjs" "$work/node_modules" "$here/cases.ftl" "$here/cases.json" > "$work/reference.json"
python3 "$here/compare.py" "$here/cases.json" "$work/ours.json" "$work/reference.json"
