#!/usr/bin/env bash
# An indication only: the page in headless Chromium over the stand-in shell
# of app/ui/tools/fake-shell.js (answers at once, no native side), with 50
# tasks and 500 history rows. Prints the time from navigation start to the
# first task list with all 50 cards, from the history tab's click to its
# first 50 rows, and from setting the row count to 500 to all 500 rows, as
# the median of RUNS runs. The real figure needs the desktop
# program's window.
#   bench/page_load_headless.sh [RUNS]
set -euo pipefail
runs="${1:-7}"
ui="$(cd "$(dirname "$0")/../app/ui" && pwd)"
(cd "$ui" && npm run --silent build >/dev/null)

site="$(mktemp -d)"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
  rm -rf "$site"
}
trap cleanup EXIT
cp -r "$ui/dist/." "$site/"
cp "$ui/tools/fake-shell.js" "$site/"
# The image that never loads in time holds the load event, after which
# Chromium dumps the page, until the figures are written.
sed -e 's#<script type="module"#<script src="./fake-shell.js"></script>\n    &#' \
  -e 's#<div id="app"></div>#&<img src="/hold" alt="" hidden>#' "$ui/dist/index.html" >"$site/timing.html"

port=$((20000 + RANDOM % 20000))
python3 - "$port" "$site" <<'PY' &
import functools, http.server, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/hold":
            time.sleep(2)
            self.send_error(404)
            return
        super().do_GET()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
    functools.partial(Handler, directory=sys.argv[2])).serve_forever()
PY
server=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.1)" 2>/dev/null && break
  sleep 0.1
done

tasks=()
rows=()
all=()
asked=()
figure() { grep -o "data-$1=\"[0-9.]*\"" <<<"$2" | grep -o '[0-9.]*' || echo "?"; }
for _ in $(seq "$runs"); do
  profile="$(mktemp -d)"
  dom=$(chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=920,660 --dump-dom \
    "http://127.0.0.1:$port/timing.html?scene=timing&tasks=50&rows=500" 2>/dev/null)
  rm -rf "$profile"
  tasks+=("$(figure tasks-ms "$dom")")
  rows+=("$(figure history-ms "$dom")")
  all+=("$(figure history-all-ms "$dom")")
  asked+=("$(figure asked-ms "$dom")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "headless Chromium, stand-in shell, median of $runs runs (an indication, not the window's figure):"
echo "  navigation start to 50 task cards: $(median "${tasks[@]}") ms (target for the window: under 300 ms)"
echo "    of which loading the document and the script, to the page's first list_tasks: $(median "${asked[@]}") ms"
echo "  history tab click to its 50 rows:  $(median "${rows[@]}") ms"
echo "  row count set to 500 to 500 rows:  $(median "${all[@]}") ms"
