#!/bin/sh
# Installs the pinned test packages (from npm's cache when it has them) and
# runs the built agent's registration in the browser (agent-in-browser.mjs).
# Usage: run-agent-in-browser.sh NODE NPM CHROMIUM AGENT ENDPOINT UI_DIR
set -eu
node=$1 npm=$2
export ZOLVANE_CHROMIUM="$3" ZOLVANE_AGENT="$4" ZOLVANE_ENDPOINT="$5" ZOLVANE_UI="$6"
cd "$(dirname "$0")"
PATH="$(dirname "$node"):$PATH"
export PATH
"$npm" ci --prefer-offline --no-audit --no-fund --loglevel=error
exec "$node" --test agent-in-browser.mjs
