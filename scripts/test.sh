#!/usr/bin/env bash
# Builds and tests everything: the default build (with a smoke run of every
# benchmark and the installed SDK), AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer (concurrent tests), 32-bit x86 with 64-bit time, the Debian
# packages, and a 30-second fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

jobs=$(nproc)
failed=()
failed_tests=()

build_and_test() {
  local preset=$1
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  if ! ctest --preset "$preset" -j "$jobs"; then
    failed+=("$preset")
    # Named again in the summary: a long log is often read from its end.
    local list="build/${preset}/Testing/Temporary/LastTestsFailed.log"
    if [ -f "$list" ]; then failed_tests+=("${preset}: $(cut -d: -f2 "$list" | tr '\n' ' ')"); fi
  fi
}

build_and_test default
build_and_test asan
build_and_test tsan
build_and_test m32

echo "=== packages"
scripts/package.sh || failed+=(package)

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz"
  scripts/fuzz.sh 30 || failed+=(fuzz)
fi

if [ ${#failed[@]} -ne 0 ]; then
  for line in "${failed_tests[@]}"; do echo "failed tests, ${line}"; done
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All builds passed."
