#!/usr/bin/env bash
# The SDK as a plugin author meets it: install Dravon into an empty prefix,
# build the plugin template out of tree with find_package(Dravon) and with
# pkg-config, and run the installed server with it (its answers and its
# typed channel in a recording).
#   sdk-test.sh <build-tree> <source-tree>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed server finds its plugins without -d.
listing=$("$prefix/bin/dravon-server" -l)
grep -q "^  example  version 1  interface [0-9]*  author Dravon developers  file example.so$" <<<"$listing" ||
  fail "-l does not list example.so: $listing"
grep -q "  file serial.so$" <<<"$listing" || fail "-l does not list serial.so: $listing"

# Out of tree with CMake.
cmake -S "$source/examples/plugin-template" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$scratch/cmake-build/CMakeCache.txt" || fail "the template does not build Release by default"
built=$(cmake --build "$scratch/cmake-build" 2>&1) || fail "the template does not build: $built"
grep -q "warning:" <<<"$built" && fail "the template builds with warnings: $built"
[ -f "$scratch/cmake-build/template.so" ] || fail "no template.so from CMake"
exported=$(nm -D --defined-only "$scratch/cmake-build/template.so" | awk '{print $3}' | grep -v '^_' | sort | tr '\n' ' ')
[ "$exported" = "CreatePlugin DestroyPlugin DravonPluginBuildStamp " ] || fail "template.so exports: $exported"

# Kept for the viewer's test, which shows its typed channel.
mkdir -p "$build/sdk-template"
cp "$scratch/cmake-build/template.so" "$build/sdk-template/template.so"

# Out of tree with pkg-config.
mkdir -p "$scratch/pc-build"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
g++ -shared -fPIC $(pkg-config --cflags dravon-plugin) -o "$scratch/pc-build/template.so" \
  "$source/examples/plugin-template/template.cpp" $(pkg-config --libs --static dravon)

# Each build is loaded by the installed server under a plain file name,
# answers over TCP and publishes on its typed channel, which the recording
# holds with its schema.
for plugins in "$scratch/cmake-build" "$scratch/pc-build"; do
  rm -rf "$scratch/records" && mkdir "$scratch/records"
  "$prefix/bin/dravon-server" -v -t 0 -u 0 -w 0 -r "$scratch/records" -d "$plugins" -p shout -f template.so \
    2>"$scratch/log" &
  server_pid=$!
  for _ in $(seq 100); do grep -q "Listening on TCP port" "$scratch/log" && break; sleep 0.05; done
  port=$(sed -n 's/.*Listening on TCP port \([0-9]*\).*/\1/p' "$scratch/log")
  [ -n "$port" ] || fail "the server did not start: $(cat "$scratch/log")"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'SEND hello robot\nSEND UTM 48.858222 2.2945\n' >&3
  replies=()
  for _ in 1 2 3 4; do
    IFS= read -r -t 5 line <&3 || fail "no reply from $plugins"
    replies+=("$line")
  done
  exec 3>&-
  sorted=$(printf '%s\n' "${replies[@]}" | sort | tr '\n' '|')
  [ "$sorted" = "MESSAGE shout HELLO ROBOT|MESSAGE shout UTM 31U 448251.818 5411935.117|OK|OK|" ] ||
    fail "replies from $plugins: $sorted"
  kill "$server_pid"
  wait "$server_pid" || fail "the server did not stop cleanly"
  server_pid=
  recording=$(ls "$scratch"/records/*.mcap)
  info=$("$prefix/bin/dravon-mcap" info "$recording")
  grep -q "^  /shout/fix  1 message  foxglove.LocationFix (jsonschema, json)  (plugin template 1)$" <<<"$info" ||
    fail "the recording has no typed channel /shout/fix: $info"
  fix=$("$prefix/bin/dravon-mcap" cat "$recording" --topic /shout/fix)
  grep -q '/shout/fix {"timestamp":{"sec":[0-9]*,"nsec":0},"frame_id":"map","latitude":48.85822200,"longitude":2.29450000,' <<<"$fix" ||
    fail "the recorded fix: $fix"
done
echo "SDK test passed"
