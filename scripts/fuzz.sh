#!/usr/bin/env bash
# Builds the imaging fuzz targets in their own build folder and runs each for
# SECONDS (default 30) on the shared corpus. Exits non-zero only when a
# target finds a crash, a leak, an allocation beyond the limit or a timeout,
# or when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build=build-fuzz
corpus_dir="$(cd .. && pwd)/shared/corpus"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROWIN_FUZZ=ON -DFERROWIN_TESTS=OFF -DFERROWIN_BENCH=OFF \
  -DFERROWIN_SANITIZE=address,undefined >/dev/null
ninja -C "$build" probe_fuzz decode_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Seeds: the shared corpus (small files only, so that each run stays quick)
# and a few tiny files of the formats the corpus lacks.
mkdir -p "$work/seeds"
find "$corpus_dir" -type f -size -300k -exec cp {} "$work/seeds/" \; 2>/dev/null || true
printf 'P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06' >"$work/seeds/a.ppm"
printf 'P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nENDHDR\n\x01\x02\x03\x04' >"$work/seeds/a.pam"
printf 'farbfeld\x00\x00\x00\x01\x00\x00\x00\x01\x01\x02\x03\x04\x05\x06\x07\x08' >"$work/seeds/a.ff"
printf 'qoif\x00\x00\x00\x01\x00\x00\x00\x01\x04\x00\xfe\x01\x02\x03\x00\x00\x00\x00\x00\x00\x00\x01' >"$work/seeds/a.qoi"
printf '#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81' >"$work/seeds/a.hdr"
printf 'BM' >"$work/seeds/a.bmp"
printf '\x00\x00\x01\x00\x01\x00' >"$work/seeds/a.ico"
printf 'DDS ' >"$work/seeds/a.dds"
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' >"$work/seeds/a.gif"
printf '\x89PNG\r\n\x1a\n' >"$work/seeds/a.png"
printf 'RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00' >"$work/seeds/a.webp"
printf 'v/1\x01\x02\x00\x00\x00' >"$work/seeds/a.exr"

status=0
for target in probe_fuzz decode_fuzz; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  echo "fuzz: $target for ${seconds}s"
  # A single allocation above 600 MiB is a finding: nothing may allocate
  # beyond the 512 MiB pixel limit plus a little.
  if ! FERROWIN_FUZZ_TMP="$work/$target" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$build/ferrowin-imaging/fuzz/$target" "$work/$target/corpus" "$work/seeds" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -malloc_limit_mb=600 -max_len=1048576 \
    -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1 >"$work/$target.log" 2>&1; then
    status=1
    tail -n 60 "$work/$target.log"
    mkdir -p fuzz-findings
    cp "$work/$target/artifacts/"* fuzz-findings/ 2>/dev/null || true
    echo "fuzz: $target found a problem; inputs are in fuzz-findings/"
  else
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|cov:" "$work/$target.log" | tail -n 3 || true
  fi
done
exit "$status"
