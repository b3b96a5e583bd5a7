#!/bin/sh
# Runs the end-to-end flows (ctest runs each flow file as frontend.e2e.<flow>, naming it as the argument;
# without one, all of them in one run). @playwright/test needs Node 20: with an older Node
# the run is skipped (exit 77, which ctest reports as skipped), never failed.
cd "$(dirname "$0")" || exit 1
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -lt 20 ]; then
  echo "e2e: skipped: Node $(node --version 2>/dev/null || echo 'is missing') is older than 20, which @playwright/test needs"
  exit 77
fi
if [ ! -f node_modules/@playwright/test/cli.js ]; then
  echo "e2e: tests/e2e/node_modules is missing: run scripts/setup" >&2
  exit 1
fi
if [ ! -x "${CORVANE_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "e2e: ${CORVANE_CHROMIUM:-/usr/bin/chromium} is missing: run scripts/setup" >&2
  exit 1
fi
exec node node_modules/@playwright/test/cli.js test "$@"
