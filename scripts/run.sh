#!/usr/bin/env bash
# Builds the program and runs it: `ferrowin watch` on the data folder
# (FERRO_WIN_DATA_DIR, else ~/.local/share/ferro_win) until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIN_TESTS=OFF -DFERROWIN_BENCH=OFF >/dev/null
ninja -C build ferrowin
exec build/app/ferrowin "${@:-watch}"
