#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are not touched, apt is only called
# when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  libfmt-dev
  libspng-dev libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev libtiff-dev
  libopenexr-dev libqoi-dev libstb-dev libavif-dev libexiv2-dev
  liblua5.4-dev libsqlite3-dev libtomlplusplus-dev nlohmann-json3-dev libicu-dev
  libnotify-dev libglib2.0-dev
  # the AI client and the self-updater
  libsodium-dev libcurl4-openssl-dev
  # the desktop program: window, page, tray, the embedded page's compression
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  webp libavif-bin sqlite3
  # loopback HTTP servers and update signatures in the AI and updater tests
  libcpp-httplib-dev minisign
  # the stand-in notification service of the desktop notifier test
  dbus-daemon python3-gi gir1.2-glib-2.0
  # the desktop tests: a display, a window manager, a session bus, X tools,
  # the WebDriver and its HTTP client, screenshots
  xvfb openbox x11-utils xdotool wmctrl dbus libglib2.0-bin webkit2gtk-driver imagemagick
  # a CJK font, so that the page's Chinese renders under Xvfb, and the metric
  # twin of Courier New for the script editor
  fonts-wqy-microhei fonts-liberation
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web page: Debian's Node.js and npm where the machine has no Node.js of
# its own (a newer one already installed is kept), then the locked packages.
# npm ci runs again only when the lock file is newer than its last complete
# install (the stamp goes with node_modules, which npm ci empties first, so a
# broken install is retried).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

ui="$(cd "$(dirname "$0")/.." && pwd)/app/ui"
stamp="$ui/node_modules/.installed-from-lock"
if [ ! -f "$stamp" ] || [ "$ui/package-lock.json" -nt "$stamp" ]; then
  echo "setup: npm ci in app/ui"
  (cd "$ui" && npm ci --no-audit --no-fund)
  touch "$stamp"
fi
