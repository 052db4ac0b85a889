#!/usr/bin/env bash
# Builds the server (default build) and runs it with the given arguments.
#   scripts/run-server.sh -v -p echo -f example.so
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dravon-server example >/dev/null
exec build/default/bin/dravon-server "$@"
