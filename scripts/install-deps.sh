#!/usr/bin/env bash
# Installs the Debian 12 packages KavoMesh needs, for one purpose:
#   scripts/install-deps.sh run    building and running the server and the
#                                  CLI (what scripts/run.sh needs)
#   scripts/install-deps.sh test   the above and every tool the tests call
#                                  (what scripts/test.sh needs); the default
#   scripts/install-deps.sh --list run|test   prints the packages, installs
#                                  nothing
# Skips apt-get entirely when everything is already installed.
set -euo pipefail

# Building and running the server (and kavomesh-cli, which the README's
# first steps use).
run_packages=(
  build-essential cmake pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libabsl-dev
  nlohmann-json3-dev libsqlite3-dev
  libcpp-httplib-dev
  # Token digests and TLS.
  libssl-dev
  # The WebSocket transport (Boost.Beast, header-only) and the compressed
  # formats.
  libboost-dev libzstd-dev liblz4-dev zlib1g-dev
  # kavomesh-cli's command line (header-only).
  libcli11-dev
)

# Everything the tests, the benchmarks and the checks of scripts/test.sh
# call, beyond the above. A test whose tool is listed here fails, rather
# than skips, when the tool is missing.
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # scripts/test.sh's clang builds (fuzzing, thread-safety analysis) and
  # the formatting check.
  clang libclang-rt-14-dev clang-format
  # The statistics tests read databases with it; the TLS tests make their
  # certificates with the openssl command.
  sqlite3 openssl
  # The status page's test loads it in a headless browser; the terminal
  # view's test runs in tmux.
  chromium tmux
  # The packaging tests: CPack's .deb needs `file` and dpkg-shlibdeps;
  # systemd-analyze checks the unit; python3 finds a free loopback port.
  file dpkg-dev systemd python3
  # The Python client and its tests.
  python3-grpcio python3-protobuf python3-pytest python3-venv python3-pip
  python3-wheel python3-setuptools
  # scripts/cluster.sh puts it in front of several servers. Its package may
  # start the system's own nginx on port 80; the cluster runs a separate
  # instance with its own configuration, pid and port, so that does not matter.
  nginx
)

list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
purpose="${1:-test}"
case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--list] run|test" >&2
    exit 2
    ;;
esac

if [ "$list_only" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
