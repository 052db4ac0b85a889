#!/usr/bin/env bash
# Fuzzes frame assembly and decoding, the line-protocol parser, the command
# line and the MCAP reader with libFuzzer (clang), each for the given number
# of seconds (default 30). The reader runs with a bound on memory: no file
# may make it take more than about twice its 256 MiB chunk bound.
# Crashes are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target frame_fuzz protocol_fuzz arguments_fuzz mcap_fuzz
mkdir -p build/fuzz/corpus/frame build/fuzz/corpus/protocol build/fuzz/corpus/arguments build/fuzz/corpus/mcap \
  build/fuzz/artifacts
cp examples/recordings/*.mcap build/fuzz/corpus/mcap/
printf '\x07ABC0512345\n' > build/fuzz/corpus/frame/control
printf '\x06DIR00\n' > build/fuzz/corpus/frame/debug
printf 'zz\x07AB\x06INF01x\n\n' > build/fuzz/corpus/frame/mixed
printf 'SEND a\\nb\\\\c\\r\r' > build/fuzz/corpus/protocol/send
printf 'TO echo hello' > build/fuzz/corpus/protocol/to
printf 'ROUTE a b' > build/fuzz/corpus/protocol/route
printf 'AUTH secret' > build/fuzz/corpus/protocol/auth
printf -- '-t\0009000\0-p\0cam\0-f\0cam.so\0-a\0fast' > build/fuzz/corpus/arguments/call
printf -- '--udp-port=1\0-v\0stray\0-c\0robot.toml\0-p\0a\0-f\0a.so\0-p\0a\0-f\0b.so' > build/fuzz/corpus/arguments/mixed
for target in frame protocol arguments mcap; do
  echo "--- ${target}_fuzz"
  limits=()
  [ "$target" = mcap ] && limits=(-malloc_limit_mb=600 -rss_limit_mb=1200)
  "build/fuzz/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 "${limits[@]}" \
    -artifact_prefix=build/fuzz/artifacts/ "build/fuzz/corpus/$target"
done
