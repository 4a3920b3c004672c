#!/usr/bin/env bash
# Sets everything up and starts the server with its defaults
# (plus any options given, e.g. --port 50352 --enable-stats true).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only the server: the tests, tools and benchmarks are not needed to run it.
scripts/build.sh release kavomesh-server
exec build/release/kavomesh-server "$@"
