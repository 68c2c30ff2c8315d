#!/bin/sh
# Runs the browser tests (all of tests/, or the files named); status 77
# (skipped) when their tools are missing.
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  echo "web_tests: node_modules is missing (run npm ci in desktop/web_tests)"
  exit 77
fi
if [ ! -x "${VARNOC_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "web_tests: chromium is not installed"
  exit 77
fi
if [ $# -eq 0 ]; then
  set -- tests/
fi
exec node --test --test-concurrency=2 "$@"
