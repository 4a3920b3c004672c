#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, checks the layout, builds the
# device-client example against the installed package twice (CMake's
# find_package and pkg-config) and runs it against the installed server.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir="$1"
source_dir="$2"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

libdir="$(cd "$prefix" && ls -d lib*/cmake/KavoMesh | cut -d/ -f1)"
expected=(
  bin/kavomesh-server
  bin/kavomesh-cli
  bin/kavomesh-bench
  etc/kavomesh/kavo_config.json
  lib/systemd/system/kavomesh.service
  share/kavomesh/proto/kavomesh.proto
  share/kavomesh/proto/kavomesh_admin.proto
  share/kavomesh/proto/kavomesh_stream.proto
  include/kavomesh/client/kavo_client.h
  include/kavomesh/common/mutex.h
  include/kavomesh/common/version.h
  include/kavomesh/kavomesh.pb.h
  include/kavomesh/kavomesh.grpc.pb.h
  "$libdir/libkavo_client.a"
  "$libdir/libkavo_common.a"
  "$libdir/libkavo_proto.a"
  "$libdir/cmake/KavoMesh/KavoMeshConfig.cmake"
  "$libdir/cmake/KavoMesh/KavoMeshConfigVersion.cmake"
  "$libdir/cmake/KavoMesh/KavoMeshTargets.cmake"
  "$libdir/pkgconfig/kavomesh-client.pc"
)
for path in "${expected[@]}"; do
  [ -e "$prefix/$path" ] || fail "not installed: $path"
done
# Nothing of the build tree may leak into the installed package files.
if grep -rl "$build_dir" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "installed package files name the build tree"
fi

version_line="$("$prefix/bin/kavomesh-server" --version)"
[[ "$version_line" =~ ^kavomesh-server\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "unexpected --version output: $version_line"

example="$source_dir/examples/device_client"
# The client library's page shows the example's two files as they are.
for file in main.cc CMakeLists.txt; do
  python3 - "$source_dir/docs/client-library.md" "$example/$file" <<'PY' || fail "docs/client-library.md does not show examples/device_client/$file as it is"
import sys
readme, example = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])
sys.exit(0 if example in readme else 1)
PY
done
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$example" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  "${launcher[@]}" >"$work/example-configure.log" ||
  { cat "$work/example-configure.log" >&2; fail "the example does not configure"; }
cmake --build "$work/example" >"$work/example-build.log" 2>&1 ||
  { cat "$work/example-build.log" >&2; fail "the example does not build with find_package"; }

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc_version="$(pkg-config --modversion kavomesh-client)"
[ "$version_line" = "kavomesh-server $pc_version" ] ||
  fail "pkg-config version $pc_version differs from $version_line"
# shellcheck disable=SC2046  # the flags are meant to split
${launcher:+ccache} c++ -std=c++17 -o "$work/device_client_pc" "$example/main.cc" \
  $(pkg-config --cflags --libs kavomesh-client) ||
  fail "the example does not build with pkg-config"

# A free loopback port from the kernel, then the installed server on it.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo '{"server": {"grpc_host": "127.0.0.1"}}' >"$work/server.json"
(cd "$work" && exec "$prefix/bin/kavomesh-server" --config "$work/server.json" \
  --port "$port" >"$work/server.log" 2>&1) &
server_pid=$!
deadline=$((SECONDS + 60))
until grep -q "started successfully" "$work/server.log"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; fail "the server ended"; }
  [ "$SECONDS" -lt "$deadline" ] || fail "the server did not start"
  sleep 0.1
done

for client in "$work/example/device_client" "$work/device_client_pc"; do
  output="$("$client" "127.0.0.1:$port")" || fail "$client failed: $output"
  [ "$output" = "published 3 frames, received 0" ] || fail "$client printed: $output"
done
echo "installed package OK"
