#!/usr/bin/env bash
# run.sh [arguments for tavrin...]: sets up the machine, builds the application, and starts it
# (under a virtual display when none is open).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
# The application alone (the player library it loads is built with it), not the tests and benchmarks.
bash "$root/scripts/build.sh" "$root/build" tavrin
app=$root/build/src/tavrin
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$app" "$@"
fi
exec "$app" "$@"
