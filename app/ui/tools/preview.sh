#!/usr/bin/env bash
# Builds the page, serves a copy of it with tools/fake-shell.js in front on
# 127.0.0.1 and takes a headless Chromium screenshot of every scene into
# OUT (default: build/page-screens in the repository). Looking only: nothing
# here is part of the build or the tests.
#   app/ui/tools/preview.sh [OUT]
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$ui/../../build/page-screens}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
(cd "$ui" && npm run --silent build >/dev/null)

site="$(mktemp -d)"
profile="$(mktemp -d)"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
  rm -rf "$site" "$profile"
}
trap cleanup EXIT
cp -r "$ui/dist/." "$site/"
cp "$ui/tools/fake-shell.js" "$site/"
sed 's#<script type="module"#<script src="./fake-shell.js"></script>\n    &#' "$ui/dist/index.html" >"$site/preview.html"

port=$((20000 + RANDOM % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.1)" 2>/dev/null && break
  sleep 0.1
done

chrome() {
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size="${size:-920,660}" "$@" 2>/dev/null
}

for scene in tasks form editor error long running external banner update history logs settings; do
  chrome --virtual-time-budget=5000 --screenshot="$out/$scene.png" \
    "http://127.0.0.1:$port/preview.html?scene=$scene" >/dev/null
  echo "$out/$scene.png"
done
# The open editor with its AI panel, preview and dry run, in one tall shot.
size=920,1500 chrome --virtual-time-budget=5000 --screenshot="$out/editor-full.png" \
  "http://127.0.0.1:$port/preview.html?scene=editor" >/dev/null
echo "$out/editor-full.png"
