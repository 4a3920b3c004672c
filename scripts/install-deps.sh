#!/usr/bin/env bash
# Installs the Debian 12 packages KavoMesh needs to build, test and run.
# Skips apt-get entirely when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev
  clang libclang-rt-14-dev clang-format
  libabsl-dev
  libcpp-httplib-dev
  # The WebSocket transport: Boost.Beast over Boost.Asio (headers only).
  libboost-dev
  # Token digests and random tokens; the TLS tests make their certificates
  # with the openssl command.
  libssl-dev openssl
  # The status page's test loads it in a headless browser.
  chromium
  # The packaging tests: dpkg-shlibdeps for the .deb's dependencies, and a
  # free loopback port for the installed server.
  dpkg-dev python3
  # scripts/cluster.sh puts it in front of several servers. Its package may
  # start the system's own nginx on port 80; the cluster runs a separate
  # instance with its own configuration, pid and port, so that does not matter.
  nginx
)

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
