#!/usr/bin/env bash
# Configures and builds one flavour of KavoMesh.
#   scripts/build.sh [release|asan|tsan|fuzz|threadsafety] [targets...]
# threadsafety: the libraries built with clang and -Wthread-safety as an
# error, so that a guarded member touched without its lock does not compile.
# fuzz: the libFuzzer targets of fuzz/, built with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer (run them with scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
jobs="$(nproc 2>/dev/null || echo 2)"

case "$flavour" in
  # Everything; scripts/run.sh configures the same tree without the tests.
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_BUILD_TESTS=ON -DKAVO_BUILD_BENCHMARKS=ON -DKAVO_BUILD_TOOLS=ON) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address -DKAVO_BUILD_BENCHMARKS=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=thread -DKAVO_BUILD_BENCHMARKS=OFF -DKAVO_BUILD_TOOLS=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKAVO_SANITIZE=address
          -DKAVO_BUILD_FUZZERS=ON -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCHMARKS=OFF -DKAVO_BUILD_TOOLS=OFF) ;;
  threadsafety) args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKAVO_THREAD_SAFETY=ON
          -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCHMARKS=OFF -DKAVO_BUILD_TOOLS=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

# ccache, where installed, lets rebuilds and several checkouts share objects.
# Paths are hashed relative to the checkout, so that clones and worktrees of
# the same sources hit the same cache entries.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi

cmake -S . -B "build/$flavour" "${args[@]}" >/dev/null
target_args=()
for target in "$@"; do
  target_args+=(--target "$target")
done
cmake --build "build/$flavour" -j "$jobs" "${target_args[@]}"
