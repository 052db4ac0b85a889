#!/usr/bin/env bash
# Makes docs/console.png anew from the browser test's screenshot of the page
# (a real server, headless Chromium), so that the README shows the page as
# it is. Needs a default build with the browser test's packages
# (scripts/install-deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build/default -R '^server_browser_test$' --output-on-failure
cp build/default/console.png docs/console.png
echo "docs/console.png made anew"
