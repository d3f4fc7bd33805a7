#!/usr/bin/env bash
# test.sh [ctest arguments...]: sets up the machine, builds, and runs every test: the whole suite in the
# normal build, then the suites marked for it in the ASan+UBSan and TSan builds (TAVRIN_SKIP_SANITIZERS=1
# skips those). Tests that need a display run under a private Xvfb when none is open.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

in_display() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
  else
    "$@"
  fi
}

log=$(mktemp); trap 'rm -f "$log"' EXIT
run_ctest() {
  in_display ctest --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

bash "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && run_ctest "$@")

if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  for kind in address thread; do
    dir=$root/build-$kind
    TAVRIN_SANITIZE=$kind TAVRIN_CMAKE_ARGS=-DTAVRIN_BUILD_BENCH=OFF \
      bash "$root/scripts/build.sh" "$dir" tavrin_sanitize_$kind
    (cd "$dir" && run_ctest -L "sanitize-$kind" --no-tests=ignore "$@")
  done
fi

# One closing line over every run above.
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "all runs: %d passed, %d failed\n", total - failed, failed }' "$log"
