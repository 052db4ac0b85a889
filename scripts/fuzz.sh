#!/usr/bin/env bash
# Fuzzes frame assembly and decoding with libFuzzer (clang) for the given
# number of seconds (default 30). Crashes are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target frame_fuzz
mkdir -p build/fuzz/corpus build/fuzz/artifacts
printf '\x07ABC0512345\n' > build/fuzz/corpus/control
printf '\x06DIR00\n' > build/fuzz/corpus/debug
printf 'zz\x07AB\x06INF01x\n\n' > build/fuzz/corpus/mixed
build/fuzz/bin/frame_fuzz -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus
