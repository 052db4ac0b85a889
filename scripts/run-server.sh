#!/usr/bin/env bash
# Builds the server, its plugins and the board simulator (default build) and
# runs the server with the given arguments.
#   scripts/run-server.sh -v -p echo -f example.so
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dravon-server example serial dravon-board-sim >/dev/null
exec build/default/bin/dravon-server "$@"
