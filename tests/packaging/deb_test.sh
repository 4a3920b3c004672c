#!/usr/bin/env bash
# Builds the .deb of a build tree with CPack, checks its contents and
# control data, unpacks it into a scratch root and runs the unpacked server.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out") \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/kavomesh_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single kavomesh_*.deb in $work/out"
deb="${debs[0]}"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in \
  /usr/bin/kavomesh-server \
  /usr/bin/kavomesh-cli \
  /usr/bin/kavomesh-bench \
  /etc/kavomesh/kavo_config.json \
  /usr/lib/systemd/system/kavomesh.service \
  /usr/share/kavomesh/proto/kavomesh.proto \
  /usr/include/kavomesh/client/kavo_client.h \
  /usr/share/doc/kavomesh/README.md; do
  grep -qx "$path" "$work/contents" || fail "not in the package: $path"
done
grep -q '^/usr/lib/.*cmake/KavoMesh/KavoMeshConfig.cmake$' "$work/contents" ||
  fail "no CMake package in the package"
# Nothing may land under /usr/etc or /usr/local.
if grep -E '^/usr/(etc|local)/' "$work/contents"; then
  fail "files under /usr/etc or /usr/local"
fi

dpkg-deb -f "$deb" Package | grep -qx kavomesh || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in adduser libgrpc++ libprotobuf libsqlite3 libc6; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/kavomesh/kavo_config.json "$work/control/conffiles" || fail "config is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"

root="$work/root"
dpkg-deb -x "$deb" "$root"
version_line="$("$root/usr/bin/kavomesh-server" --version)"
[[ "$version_line" =~ ^kavomesh-server\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "unexpected --version output: $version_line"
for tool in kavomesh-cli kavomesh-bench; do
  [ "$("$root/usr/bin/$tool" --version)" = "$tool ${version_line#kavomesh-server }" ] ||
    fail "$tool --version"
done

unit="$root/usr/lib/systemd/system/kavomesh.service"
for setting in \
  'User=kavomesh' \
  'Environment=KAVO_CONFIG_FILE=/etc/kavomesh/kavo_config.json' \
  'StateDirectory=kavomesh' \
  'Restart=on-failure' \
  'NoNewPrivileges=yes' \
  'ProtectSystem=strict' \
  'CapabilityBoundingSet=' \
  'SystemCallFilter=@system-service'; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
grep -q '"db_dir": "/var/lib/kavomesh"' "$root/etc/kavomesh/kavo_config.json" ||
  fail "the packaged configuration keeps its statistics elsewhere"
# The unit checks the configuration before starting the server.
grep -qx 'ExecStartPre=/usr/bin/kavomesh-server --check-config ${KAVO_CONFIG_FILE}' "$unit" ||
  fail "unit does not check the configuration before starting"
"$root/usr/bin/kavomesh-server" --check-config "$root/etc/kavomesh/kavo_config.json" \
  >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "--check-config refuses the packaged configuration"; }
grep -q '"level": "WARN"' "$work/check.log" ||
  fail "the packaged configuration does not log at WARN"

# systemd's own check of the unit, with the server taken from the scratch
# root (the unit names /usr/bin, where the package puts it). The test
# command installs systemd-analyze: without it the check fails.
command -v systemd-analyze >/dev/null 2>&1 ||
  fail "systemd-analyze is not installed (scripts/install-deps.sh test)"
sed -E "s#^(ExecStart(Pre)?=)/usr/bin/#\1$root/usr/bin/#" "$unit" >"$work/kavomesh.service"
systemd-analyze verify "$work/kavomesh.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
if [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify has remarks"
fi
echo "package OK: $(basename "$deb")"
