#!/bin/sh
# Installs the pinned test packages (from npm's cache when it has them) and
# runs the registration page's browser tests.
# Usage: run-page-tests.sh NODE NPM CHROMIUM
set -eu
node=$1 npm=$2
export ZOLVANE_CHROMIUM="$3"
cd "$(dirname "$0")"
# npm runs under the node it finds on PATH; make that the one chosen.
PATH="$(dirname "$node"):$PATH"
export PATH
"$npm" ci --prefer-offline --no-audit --no-fund --loglevel=error
exec "$node" --test
