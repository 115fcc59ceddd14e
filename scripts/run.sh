#!/usr/bin/env bash
# Builds the program and runs it: the desktop program `ondravel` in a
# graphical session; without one (neither DISPLAY nor WAYLAND_DISPLAY), the
# command-line engine `ferrowin watch` on the data folder until Ctrl+C.
# Arguments, when given, go to `ferrowin` (for example `task validate NAME`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIN_TESTS=OFF -DFERROWIN_BENCH=OFF >/dev/null
if (($# > 0)); then
  ninja -C build ferrowin
  exec build/app/ferrowin "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: 没有图形会话（DISPLAY 与 WAYLAND_DISPLAY 均未设置），改为运行 ferrowin watch" >&2
  ninja -C build ferrowin
  exec build/app/ferrowin watch
fi
ninja -C build ondravel ferrowin
exec build/app/ondravel
