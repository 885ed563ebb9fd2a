#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (window tests under a virtual display when there is none), then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "==> dependencies"
scripts/install-deps.sh

echo "==> build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINKVALE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build -j"$jobs"

echo "==> tests"
display_wrapper=()
if [[ -z "${DISPLAY:-}" ]]; then
  display_wrapper=(xvfb-run -a -s "-screen 0 1920x1080x24")
fi
(cd build && "${display_wrapper[@]}" ctest --output-on-failure -j"$jobs" --timeout 600)

echo "==> sanitizer build (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DINKVALE_SANITIZE=ON \
  -DINKVALE_BUILD_SHELL=OFF -DINKVALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"

echo "==> sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 600)
