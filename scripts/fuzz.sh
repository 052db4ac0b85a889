#!/usr/bin/env bash
# Fuzzes frame assembly and decoding, and the line-protocol parser, with
# libFuzzer (clang), each for the given number of seconds (default 30).
# Crashes are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target frame_fuzz protocol_fuzz
mkdir -p build/fuzz/corpus/frame build/fuzz/corpus/protocol build/fuzz/artifacts
printf '\x07ABC0512345\n' > build/fuzz/corpus/frame/control
printf '\x06DIR00\n' > build/fuzz/corpus/frame/debug
printf 'zz\x07AB\x06INF01x\n\n' > build/fuzz/corpus/frame/mixed
printf 'SEND a\\nb\\\\c\\r\r' > build/fuzz/corpus/protocol/send
printf 'TO echo hello' > build/fuzz/corpus/protocol/to
printf 'ROUTE a b' > build/fuzz/corpus/protocol/route
printf 'AUTH secret' > build/fuzz/corpus/protocol/auth
for target in frame protocol; do
  echo "--- ${target}_fuzz"
  "build/fuzz/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/ "build/fuzz/corpus/$target"
done
