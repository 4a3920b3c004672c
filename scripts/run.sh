#!/usr/bin/env bash
# Sets everything up and starts the server with its defaults
# (plus any options given, e.g. --port 50352 --enable-stats true).
# Installs and builds only what running needs: the server and kavomesh-cli;
# scripts/test.sh installs and builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
jobs="$(nproc 2>/dev/null || echo 2)"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  # The tests and benchmarks need packages that only the test command
  # installs (scripts/build.sh release turns them back on).
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCHMARKS=OFF -DKAVO_BUILD_TOOLS=ON)
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake -S . -B build/release "${args[@]}" >/dev/null
cmake --build build/release -j "$jobs" --target kavomesh-server kavomesh-cli
exec build/release/kavomesh-server "$@"
