#!/usr/bin/env bash
# Sets everything up, checks the formatting of the C++ sources
# (scripts/format.sh fixes it) and runs the whole test suite:
#   1. a normal build, every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   3. ThreadSanitizer, every test of the layers that start threads:
#      sessions (cleanup), statistics (collector), the relay engine (push
#      subscriptions, taps) and the service (handlers
#      called from several threads at once, with both background threads;
#      the streams' wake-up and life cycle) and the WebSocket transport
#      (the hand-off between event loops). The end-to-end tests and the
#      service tests on a real gRPC server stay out: gRPC and Abseil come
#      from Debian without ThreadSanitizer instrumentation, and their own
#      hand-offs between threads then read as races by the dozen;
#   4. a short run of every fuzz target (clang, AddressSanitizer +
#      UndefinedBehaviorSanitizer), seeds included;
#   5. the libraries compiled with clang's -Wthread-safety as an error (no
#      tests: the check is the compilation).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs="$(nproc 2>/dev/null || echo 2)"

echo "=== formatting ==="
scripts/format.sh --check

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
scripts/build.sh tsan session_tests stats_tests relay_tests service_tests websocket_tests
(cd build/tsan &&
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 &&
  ctest --output-on-failure -j "$jobs" -L 'session|stats|relay|websocket' &&
  # The service tests without a gRPC server: the Debian gRPC is not built
  # with ThreadSanitizer, so the synchronisation inside it reads as races.
  ctest --output-on-failure -j "$jobs" -L service -E 'KavoStreamServiceTest|HealthServiceTest')

echo "=== fuzz targets, short runs ==="
scripts/fuzz.sh --all 15

echo "=== clang thread-safety analysis ==="
scripts/build.sh threadsafety kavo_libraries
