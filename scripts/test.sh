#!/usr/bin/env bash
# Builds and tests everything: the default build (with a smoke run of every
# benchmark and the installed SDK), AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer (concurrent tests), 32-bit x86 with 64-bit time, the Debian
# packages, and a 30-second fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
logs=build/logs
mkdir -p "$logs"
echo "=== installing what the tests need (output in $logs/install.log)"
if ! scripts/install-deps.sh --test >"$logs/install.log" 2>&1; then
  echo "--- the installation failed; the end of $logs/install.log:"
  tail -n 40 "$logs/install.log"
  exit 1
fi
echo "    done in $((SECONDS - started)) s"

jobs=$(nproc)
passed_total=0
failed_total=0

# The default ports are held throughout, as on a robot that runs its own
# server: a test that needs them fails here.
python3 scripts/hold-default-ports.py &
holder=$!
trap 'kill "$holder" 2>/dev/null || true' EXIT
failed=()
failed_tests=()
failed_output=()

# The last lines a test printed, from ctest's log of the run.
last_output() {
  awk -v name="$2" '
    $0 ~ ("Testing: " name "$") { mine = 1; next }
    mine && /^-+$/ && !inside { inside = 1; next }
    mine && inside && /^<end of output>/ { exit }
    mine && inside { lines[n++ % 20] = $0 }
    END { for (i = (n > 20 ? n - 20 : 0); i < n; ++i) print lines[i % 20] }' "$1"
}

# Each step's whole output goes into build/logs/; what is printed is a line
# per step with its time, ctest's closing summary, the end of the log of
# what failed, and at the end the tests of every build together.

# Runs a step with its output in $logs/$1.log; on failure prints the end of
# that log and returns 1.
step() {
  local name=$1
  shift
  if "$@" >"$logs/$name.log" 2>&1; then
    return 0
  fi
  echo "--- $name failed; the end of $logs/$name.log:"
  tail -n 40 "$logs/$name.log"
  return 1
}

build_and_test() {
  local preset=$1 began=$SECONDS
  echo "=== ${preset}: configure and build (output in $logs/${preset}-build.log)"
  if ! step "${preset}-build" sh -c "cmake --preset '$preset' && cmake --build --preset '$preset' -j '$jobs'"; then
    failed+=("$preset")
    return
  fi
  echo "    built in $((SECONDS - began)) s"
  began=$SECONDS
  echo "=== ${preset}: test (output in $logs/${preset}-test.log)"
  local status=0
  ctest --preset "$preset" -j "$jobs" >"$logs/${preset}-test.log" 2>&1 || status=$?
  # ctest's closing summary: the pass rate, the time per label, what failed.
  sed -n '/tests passed, /,$p' "$logs/${preset}-test.log"
  echo "    tested in $((SECONDS - began)) s"
  local counts
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$logs/${preset}-test.log" | tail -n 1)
  if [ -n "$counts" ]; then
    set -- $counts
    failed_total=$((failed_total + $1))
    passed_total=$((passed_total + $2 - $1))
  fi
  if [ "$status" -ne 0 ]; then
    failed+=("$preset")
    # Named again in the summary: a long log is often read from its end.
    local list="build/${preset}/Testing/Temporary/LastTestsFailed.log"
    if [ -f "$list" ]; then
      failed_tests+=("${preset}: $(cut -d: -f2 "$list" | tr '\n' ' ')")
      local name
      for name in $(cut -d: -f2 "$list"); do
        failed_output+=("--- ${preset}: ${name}, the end of its output:
$(last_output "build/${preset}/Testing/Temporary/LastTest.log" "$name")")
      done
    fi
  fi
}

build_and_test default
build_and_test asan
build_and_test tsan
build_and_test m32

echo "=== packages (output in $logs/packages.log)"
began=$SECONDS
if step packages scripts/package.sh; then
  echo "    done in $((SECONDS - began)) s"
  grep -E '^(Packages passed|dravon depends on)' "$logs/packages.log" || true
else
  failed+=(package)
fi

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz (output in $logs/fuzz.log)"
  began=$SECONDS
  if step fuzz scripts/fuzz.sh 30; then
    echo "    done in $((SECONDS - began)) s"
    grep -E '^(--- |Done )' "$logs/fuzz.log" || true
  else
    failed+=(fuzz)
  fi
fi

echo "=== all builds: $passed_total tests passed, $failed_total failed, in $((SECONDS - started)) s"
if [ ${#failed[@]} -ne 0 ]; then
  for text in "${failed_output[@]}"; do echo "$text"; done
  for line in "${failed_tests[@]}"; do echo "failed tests, ${line}"; done
  echo "FAILED: ${failed[*]}"
  echo "$passed_total passed, $failed_total failed"
  exit 1
fi
echo "All builds passed."
echo "$passed_total passed, $failed_total failed"
