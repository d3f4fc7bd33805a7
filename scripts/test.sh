#!/usr/bin/env bash
# test.sh [ctest arguments...]: sets up the machine, builds, and runs every test: the whole suite in the
# normal build, except the suites marked for ASan+UBSan, which build and run in that build only; then the
# suites marked for the ASan+UBSan and TSan builds (TAVRIN_SKIP_SANITIZERS=1 skips those and runs every
# suite in the normal build). Tests that need a display run under a private Xvfb when none is open.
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

sanitizers=1 leave=ON
[ "${TAVRIN_SKIP_SANITIZERS:-0}" = 1 ] && sanitizers=0 leave=OFF
# A tree configured before gets this run's setting too.
[ -f "$root/build/build.ninja" ] && cmake "$root/build" -DTAVRIN_LEAVE_ASAN_SUITES=$leave >/dev/null
TAVRIN_CMAKE_ARGS="${TAVRIN_CMAKE_ARGS:-} -DTAVRIN_LEAVE_ASAN_SUITES=$leave" bash "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && run_ctest "$@")

if [ $sanitizers = 1 ]; then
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
