#!/usr/bin/env bash
# run.sh [arguments for tavrin...]: sets up the machine, builds, and starts the application
# (under a virtual display when none is open).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
app=$root/build/src/tavrin
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$app" "$@"
fi
exec "$app" "$@"
