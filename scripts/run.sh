#!/usr/bin/env bash
# Installs what is missing, builds the host and starts it (under a virtual
# display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target inkvale

host=build/src/shell/inkvale
if [[ -z "${DISPLAY:-}" ]]; then
  echo "No display: starting the host under a virtual X display (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$host" "$@"
fi
exec "$host" "$@"
