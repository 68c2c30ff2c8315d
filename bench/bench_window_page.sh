#!/usr/bin/env bash
# Runs bench/bench_page.js (the page reopening a conversation of 10,000
# events) against the harness and the fakes of the browser tests. The bench
# build holds no test programs: VARNOC_HARNESS and VARNOC_FAKES name them,
# else the dev build's are used (a sanitizer build: its figure is high).
# Skipped, with a message, when node, playwright-core or the programs are
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
export VARNOC_HARNESS=${VARNOC_HARNESS:-$PWD/build/dev/desktop/harness/harness}
export VARNOC_FAKES=${VARNOC_FAKES:-$PWD/build/dev/desktop/fakes/fakes}
if ! command -v node >/dev/null || [ ! -d desktop/web_tests/node_modules/playwright-core ] ||
   [ ! -x "$VARNOC_HARNESS" ] || [ ! -x "$VARNOC_FAKES" ]; then
  echo "bench_window_page: skipped (node, desktop/web_tests/node_modules or the test programs are missing)"
  exit 0
fi
echo "harness: $VARNOC_HARNESS"
exec node bench/bench_page.js
