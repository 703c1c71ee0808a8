#!/bin/sh
# Stands in for a test whose prerequisites this machine lacks: names them and
# exits with 77, which CTest reports as a skip. Under CI (CI=true), where
# scripts/install-deps.sh --with-tests has installed everything, a skip means
# the set-up is broken, and fails.
# Usage: skip-test.sh TEST MISSING
echo "$1 skipped: $2 missing (scripts/install-deps.sh --with-tests installs it)"
if [ "${CI:-}" = true ]; then
  echo "FAIL: CI must run $1" >&2
  exit 1
fi
exit 77
