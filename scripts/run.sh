#!/usr/bin/env bash
# Sets everything up and starts the server with its defaults
# (plus any options given, e.g. --port 50352 --enable-stats true).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/kavomesh-server "$@"
