#!/usr/bin/env bash
# test.sh [ctest arguments...]: sets up the machine, builds, and runs every test.
# Tests that need a display run under a private Xvfb when none is open.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
dir=$root/build${TAVRIN_SANITIZE:+-$TAVRIN_SANITIZE}
cd "$dir"
run=(ctest --output-on-failure -j "$(nproc)" "$@")
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${run[@]}")
fi
"${run[@]}"
