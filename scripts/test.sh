#!/usr/bin/env bash
# Sets everything up and runs the whole test suite three times:
#   1. a normal build, every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   3. ThreadSanitizer, the session and channel tests (with their
#      concurrency tests) and the service tests (the streams' wake-up and
#      the stream calls' life cycle on a real loopback server);
#   4. a short run of every fuzz target (clang, AddressSanitizer +
#      UndefinedBehaviorSanitizer), seeds included;
#   5. the libraries compiled with clang's -Wthread-safety as an error (no
#      tests: the check is the compilation).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="$(nproc 2>/dev/null || echo 2)"

echo "=== normal build ==="
scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$jobs")

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
scripts/build.sh asan
(cd build/asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")

echo "=== ThreadSanitizer ==="
scripts/build.sh tsan session_tests service_tests
(cd build/tsan &&
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -L 'session|service')

echo "=== fuzz targets, short runs ==="
scripts/fuzz.sh --all 15

echo "=== clang thread-safety analysis ==="
scripts/build.sh threadsafety kavo_libraries
