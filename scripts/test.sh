#!/usr/bin/env bash
# test.sh [ctest arguments...]: sets up the machine, builds, and runs every test: the whole suite in the
# normal build, except the suites marked for ASan+UBSan, which build and run in that build only; then the
# suites marked for the ASan+UBSan and TSan builds (TAVRIN_SKIP_SANITIZERS=1 skips those and runs every
# suite in the normal build). Tests that need a display run under a private Xvfb when none is open.
#
# The tests mostly wait (on displays, web processes, timers), so each sanitizer tree builds at the lowest
# priority while the previous tree's tests run: the build takes the time the tests leave idle, and the tests
# keep the processor whenever they want it. Each build's output follows once it has finished.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

in_display() {
  if [ -z "${DISPLAY:-}" ]; then
    # Xvfb has only Mesa's software GL: WebKit's GPU rasterising through it compiles shaders in every web
    # process and took a sixth of the tests' time, testing nothing of ours. Web views draw on the CPU here.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING=${WEBKIT_SKIA_ENABLE_CPU_RENDERING:-1} \
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
  else
    "$@"
  fi
}

log=$(mktemp) logs=$(mktemp -d)
# Where the run's time went, in the log: each stage's end, in seconds from the start.
stage() { echo "test.sh: $1 at ${SECONDS} s"; }
stage "set up"
building=
# A run that stops early takes its background build (a process group of its own) with it.
trap '[ -n "$building" ] && kill -- "-$building" 2>/dev/null; rm -rf "$log" "$logs"' EXIT
# run_ctest JOBS [ctest arguments...]
run_ctest() {
  local jobs=$1; shift
  in_display ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

# Starts the sanitizer tree's build in the background, at the lowest priority. Where the kernel schedules
# each session as one group (autogroup), the build's own session gets the lowest priority as well: a nice
# value alone only ranks it within its group, which would still take half of the processor.
start_build() {
  local kind=$1
  TAVRIN_SANITIZE=$kind TAVRIN_CMAKE_ARGS=-DTAVRIN_BUILD_BENCH=OFF \
    setsid bash -c '{ echo 19 > /proc/self/autogroup; } 2>/dev/null; exec nice -n 19 bash "$@"' build \
    "$root/scripts/build.sh" "$root/build-$kind" tavrin_sanitize_$kind > "$logs/$kind" 2>&1 &
  building=$!
}

# Waits for that build, shows its output and fails as it failed.
finish_build() {
  local kind=$1 rc=0
  wait "$building" || rc=$?
  building=
  cat "$logs/$kind"
  [ $rc = 0 ] || { echo "test.sh: the $kind tree did not build" >&2; exit $rc; }
}

sanitizers=1 leave=ON
[ "${TAVRIN_SKIP_SANITIZERS:-0}" = 1 ] && sanitizers=0 leave=OFF
# A tree configured before gets this run's setting too. A tree made here afresh (a clean clone, as in CI)
# leaves the benchmarks out: no test runs them, and they were a sixth of the normal tree's build.
fresh=
if [ -f "$root/build/build.ninja" ]; then
  cmake "$root/build" -DTAVRIN_LEAVE_ASAN_SUITES=$leave >/dev/null
else
  fresh=-DTAVRIN_BUILD_BENCH=OFF
fi
TAVRIN_CMAKE_ARGS="$fresh ${TAVRIN_CMAKE_ARGS:-} -DTAVRIN_LEAVE_ASAN_SUITES=$leave" bash "$root/scripts/build.sh" "$root/build"
stage "normal tree built"
[ $sanitizers = 1 ] && start_build address
(cd "$root/build" && run_ctest "$(nproc)" "$@")
stage "normal tree's tests run"
# ctest shows a test's output only when it fails: the random graphs' seed, count and outcome go in the log
# whatever they were.
grep -h -A1 "^random graphs: seed" "$root/build/Testing/Temporary/LastTest.log" 2>/dev/null || true

if [ $sanitizers = 1 ]; then
  finish_build address
  stage "ASan+UBSan tree built"
  start_build thread
  (cd "$root/build-address" && run_ctest "$(nproc)" -L sanitize-address --no-tests=ignore "$@")
  stage "ASan+UBSan tree's tests run"
  finish_build thread
  stage "TSan tree built"
  # Nothing builds beside the last run, and its tests spend about half their time waiting on sockets,
  # timers and other processes: twice as many at once keep the processor busy (on 2 cores 153 s became 95).
  (cd "$root/build-thread" && run_ctest "$(( 2 * $(nproc) ))" -L sanitize-thread --no-tests=ignore "$@")
  stage "TSan tree's tests run"
fi

# One closing line over every run above.
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "all runs: %d passed, %d failed\n", total - failed, failed }' "$log"
