#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the web page's unit
# tests, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a short run of each fuzz target. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== build (RelWithDebInfo)"
# The options are given again: scripts/run.sh configures the same folder without tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIN_TESTS=ON -DFERROWIN_BENCH=ON >/dev/null
ninja -C build
echo "== tests"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

echo "== page: type check and unit tests"
(cd app/ui && npm run --silent typecheck && npm test)

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROWIN_SANITIZE=address,undefined \
  -DFERROWIN_TESTS=ON -DFERROWIN_BENCH=OFF >/dev/null
ninja -C build-asan
echo "== tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  bash scripts/fuzz.sh 30
fi
