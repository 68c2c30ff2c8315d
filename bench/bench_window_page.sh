#!/usr/bin/env bash
# Runs the page benchmarks against the release harness and fakes of the
# bench build (scripts/bench builds them): bench/bench_page.js (the page
# reopening a conversation of 10,000 events), bench/bench_page_delta.js
# (a streamed delta from the fake gateway's write to its text in the page)
# and bench/bench_page_stream.js (typing while a 20,000-word reply, a long
# list and a long table stream in, beside the same growth on a bare page,
# and the end of each reply drawn).
# Usage: bench/bench_window_page.sh [BUILD_DIR] (default build/bench);
# VARNOC_HARNESS and VARNOC_FAKES name other programs. Skipped, with a
# message, when node, playwright-core or the programs are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export VARNOC_HARNESS=${VARNOC_HARNESS:-$build/desktop/harness/harness}
export VARNOC_FAKES=${VARNOC_FAKES:-$build/desktop/fakes/fakes}
if ! command -v node >/dev/null || [ ! -d desktop/web_tests/node_modules/playwright-core ] ||
   [ ! -x "$VARNOC_HARNESS" ] || [ ! -x "$VARNOC_FAKES" ]; then
  echo "bench_window_page: skipped (node, desktop/web_tests/node_modules or the harness and fakes of $build are missing)"
  exit 0
fi
echo "harness: $VARNOC_HARNESS"
echo "fakes: $VARNOC_FAKES"
node bench/bench_page.js
if [ -f bench/bench_page_delta.js ]; then
  node bench/bench_page_delta.js
fi
node bench/bench_page_stream.js
