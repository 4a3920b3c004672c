#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs one of them, or all, for a while.
#   scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh config 600
#   scripts/fuzz.sh --all SECONDS      every target, one after the other
#   scripts/fuzz.sh --list             the target names
# A target starts from its seeds in fuzz/corpus/TARGET and keeps what it
# finds in build/fuzz/corpus/TARGET; a crashing input is written to
# build/fuzz/artifacts/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  for source in fuzz/*_fuzzer.cc; do
    basename "$source" _fuzzer.cc
  done
}

usage() {
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] | --all SECONDS | --list" >&2
  echo "targets: $(targets | tr '\n' ' ')" >&2
  exit 2
}

[ $# -ge 1 ] || usage
case "$1" in
  --list) targets; exit 0 ;;
  --all) [ $# -eq 2 ] || usage; selected=($(targets)); seconds="$2" ;;
  -*) usage ;;
  *) selected=("$1"); seconds="${2:-60}" ;;
esac

build_targets=()
for target in "${selected[@]}"; do
  [ -f "fuzz/${target}_fuzzer.cc" ] || { echo "unknown fuzz target: $target" >&2; usage; }
  build_targets+=("${target}_fuzzer")
done
scripts/build.sh fuzz "${build_targets[@]}"

artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"
for target in "${selected[@]}"; do
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "=== fuzzing $target for ${seconds}s ==="
  # The targets' own console lines are dropped (-close_fd_mask=3); libFuzzer
  # and the sanitizers still report on standard error.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/${target}_fuzzer" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
      -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$artifacts/${target}-" \
      "$corpus" "${seeds[@]}"
done
