#!/usr/bin/env bash
# Builds the server, every shipped plugin, the tools and the man pages
# (default build: what the README's sessions use), then
# runs the server with the given arguments. What it does is said on the error
# stream, step by step, with CMake's own progress lines.
#   scripts/run-server.sh -v -p echo -f example.so
set -euo pipefail
cd "$(dirname "$0")/.."
echo "=== checking the Debian packages the build needs" >&2
scripts/install-deps.sh >&2
echo "=== configuring build/default" >&2
cmake --preset default >/dev/null
echo "=== building the server, its plugins, the tools and the man pages" >&2
cmake --build --preset default -j "$(nproc)" --target dravon-shipped >&2
echo "=== starting build/default/bin/dravon-server $*" >&2
exec build/default/bin/dravon-server "$@"
