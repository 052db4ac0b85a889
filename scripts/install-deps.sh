#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark Dravon.
# Needs root (or sudo) when something is missing; does nothing otherwise.
set -euo pipefail

packages=(
  cmake make g++ git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev
  g++-multilib
  clang libclang-rt-14-dev
  libgeographiclib-dev libproj-dev libzmq3-dev
  socat netcat-openbsd
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing: ${missing[*]}"
run apt-get update -qq
run env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
