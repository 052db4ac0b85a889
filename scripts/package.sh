#!/usr/bin/env bash
# Builds the Debian packages dravon and dravon-dev into build/package/ and
# checks them: their contents, lintian (errors fail; warnings are printed),
# the service unit (systemd-analyze verify, where systemd is present), and the
# plugin template built against the packages unpacked into a scratch root
# (nothing is installed on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
cd build/package
rm -f ./*.deb
cpack -G DEB >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
arch=$(dpkg --print-architecture)
server_deb=$(ls dravon_*_"$arch".deb)
dev_deb=$(ls dravon-dev_*_"$arch".deb)

# What each package must hold (directories aside).
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|; s|/x86_64-linux-gnu/|/MULTIARCH/|; s|/i386-linux-gnu/|/MULTIARCH/|' | sort | tr '\n' ' '; }
expected_server="/etc/default/dravon /etc/dravon/robot.toml /lib/systemd/system/dravon.service /usr/bin/dravon /usr/bin/dravon-board-sim /usr/bin/dravon-fleet /usr/bin/dravon-mcap /usr/bin/dravon-server \
/usr/share/man/man1/dravon-server.1.gz /usr/share/man/man1/dravon.1.gz /usr/share/man/man1/dravon-mcap.1.gz /usr/share/man/man1/dravon-fleet.1.gz /usr/share/man/man5/robot.toml.5.gz \
/usr/lib/MULTIARCH/dravon/plugins/example.so /usr/lib/MULTIARCH/dravon/plugins/serial.so /usr/lib/MULTIARCH/dravon/dravon-plugin-host \
/usr/share/doc/dravon/README.md /usr/share/doc/dravon/changelog.gz /usr/share/doc/dravon/copyright "
server_files=$(contents "$server_deb")
for file in $expected_server; do
  grep -q -- " *$file " <<<" $server_files" || fail "$server_deb lacks $file: $server_files"
done
# Both files under /etc are conffiles (dpkg keeps an edited one at an
# upgrade), and the service reads the configuration.
conffiles=$(dpkg-deb -I "$server_deb" conffiles)
[ "$conffiles" = $'/etc/default/dravon\n/etc/dravon/robot.toml' ] || fail "conffiles: $conffiles"
dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./lib/systemd/system/dravon.service |
  grep -qx 'ExecStart=/usr/bin/dravon-server -c /etc/dravon/robot.toml $DRAVON_ARGS' || fail "the service does not read /etc/dravon/robot.toml"
dev_files=$(contents "$dev_deb")
for file in /usr/include/dravon/loader/plugin-api.h /usr/include/dravon/loader/loader.h \
  /usr/include/dravon/routing/message-data.h /usr/include/dravon/routing/routing.h \
  /usr/include/dravon/threads/threads.h /usr/include/dravon/application/application.h \
  /usr/include/dravon/application/secret-file.h /usr/include/dravon/loader/plugin-support.h \
  /usr/include/dravon/seriallink/seriallink.h /usr/include/dravon/geodesy/geodesy.h \
  /usr/lib/MULTIARCH/libdravon-threads.a /usr/lib/MULTIARCH/libdravon-routing.a /usr/lib/MULTIARCH/libdravon-loader.a \
  /usr/lib/MULTIARCH/libdravon-application.a /usr/lib/MULTIARCH/libdravon-seriallink.a \
  /usr/lib/MULTIARCH/libdravon-geodesy.a /usr/lib/MULTIARCH/cmake/Dravon/DravonConfig.cmake \
  /usr/lib/MULTIARCH/cmake/Dravon/DravonConfigVersion.cmake /usr/lib/MULTIARCH/cmake/Dravon/DravonPlugin.cmake \
  /usr/lib/MULTIARCH/pkgconfig/dravon-plugin.pc /usr/lib/MULTIARCH/pkgconfig/dravon.pc \
  /usr/share/doc/dravon-dev/examples/plugin-template/CMakeLists.txt \
  /usr/share/doc/dravon-dev/examples/plugin-template/template.cpp /usr/share/doc/dravon-dev/copyright; do
  grep -q -- " *$file " <<<" $dev_files" || fail "$dev_deb lacks $file"
done
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "dravon (= $(dpkg-deb -f "$server_deb" Version))" ] ||
  fail "dravon-dev depends on: $(dpkg-deb -f "$dev_deb" Depends)"
depends=$(dpkg-deb -f "$server_deb" Depends)
grep -q "libstdc++6" <<<"$depends" || fail "dravon depends on: $depends"
echo "dravon depends on: $depends"

echo "=== lintian"
report=$(lintian --suppress-tags no-manual-page "$server_deb" "$dev_deb" 2>/dev/null || true)
[ -n "$report" ] && echo "$report"
grep -q "^E: " <<<"$report" && fail "lintian reports errors"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$server_deb" "$scratch/root"
dpkg-deb -x "$dev_deb" "$scratch/root"

if command -v systemd-analyze >/dev/null; then
  echo "=== systemd-analyze verify"
  # verify wants the program where ExecStart names it: point it at the copy.
  sed "s|/usr/bin/dravon-server|$scratch/root/usr/bin/dravon-server|" "$scratch/root/lib/systemd/system/dravon.service" \
    >"$scratch/dravon.service"
  systemd-analyze verify --man=no "$scratch/dravon.service" || fail "systemd-analyze verify"
fi

echo "=== the plugin template against the unpacked dravon-dev"
cmake -S ../../examples/plugin-template -B "$scratch/template" -DCMAKE_PREFIX_PATH="$scratch/root/usr" >/dev/null
cmake --build "$scratch/template" >/dev/null
"$scratch/root/usr/bin/dravon-server" -l -d "$scratch/template" | grep -q "  template  version 1 " ||
  fail "the unpacked server does not list the template"
"$scratch/root/usr/bin/dravon-server" -l | grep -q "file serial.so$" || fail "the unpacked server lists no serial.so"
echo "Packages passed: $server_deb $dev_deb"
