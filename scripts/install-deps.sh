#!/usr/bin/env bash
# Installs the Debian packages Dravon needs, and nothing it does not:
#   install-deps.sh          to build and run the server and its plugins, and
#                            nc for the README's sessions
#   install-deps.sh --test   also what the tests, benchmarks, sanitizer and
#                            32-bit builds, fuzzing and packaging need
# Needs root (or sudo) when something is missing; does nothing otherwise.
set -euo pipefail

packages=(
  cmake make g++ pkg-config gzip
  libasio-dev libtomlplusplus-dev
  libmosquitto-dev libwebsocketpp-dev nlohmann-json3-dev libgps-dev libedit-dev scdoc
  libzstd-dev liblz4-dev zlib1g-dev
  cyclonedds-dev cyclonedds-tools
  netcat-openbsd
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    g++-multilib
    clang
    libgeographiclib-dev libproj-dev libzmq3-dev
    socat curl
    mosquitto mosquitto-clients rabbitmq-server python3-paho-mqtt
    chromium chromium-driver python3-selenium python3-prometheus-client
    gpsd gpsd-clients python3-gps
    dpkg-dev lintian
    protobuf-compiler
    libfastrtps-dev iproute2
  )
fi

run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
updated=
install() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if [ -z "$updated" ]; then
    run apt-get update -qq
    updated=1
  fi
  run env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install "${packages[@]}"

# The tests' npm peers (the MCAP format's own readers, the Foxglove WebSocket
# protocol's own client) need node and npm: the machine image may bring them
# (Debian's npm conflicts with that one), else Debian's.
if [ "${1:-}" = "--test" ] && ! command -v npm >/dev/null; then
  install nodejs npm
fi

# libFuzzer and the sanitizer runtimes of clang come in a package named after
# clang's major version: ask the compiler which one it is.
if [ "${1:-}" = "--test" ]; then
  major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  if [ -n "$major" ] && [ ! -e "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    install "libclang-rt-$major-dev" || echo "libclang-rt-$major-dev not found: fuzzing will be skipped"
  fi
fi
