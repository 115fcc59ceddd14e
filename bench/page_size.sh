#!/usr/bin/env bash
# Size of the web page's script and style sheet after Brotli at the highest
# quality, as the desktop program embeds them, against the 80 KB budget.
#   bench/page_size.sh            (builds app/ui first)
set -euo pipefail
ui="$(cd "$(dirname "$0")/../app/ui" && pwd)"
(cd "$ui" && npm run --silent build >/dev/null)

total=0
for f in index.html assets/index-BAAGJYvn.js assets/index-DhTMXG02.css; do
  raw=$(stat -c %s "$ui/dist/$f")
  br=$(brotli -q 11 -c "$ui/dist/$f" | wc -c)
  awk -v f="$f" -v raw="$raw" -v br="$br" 'BEGIN { printf "%-28s %8d B raw %8d B brotli (%.1f%%)\n", f, raw, br, 100 * br / raw }'
  [ "$f" = index.html ] || total=$((total + br))
done
awk -v t="$total" 'BEGIN { printf "script + style sheet after brotli: %d B = %.1f KB of an 80 KB budget (%.0f%%)\n", t, t / 1024, 100 * t / (80 * 1024) }'
