#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [libFuzzer options...]: builds the fuzz targets with clang, libFuzzer, ASan and UBSan into
# build-fuzz/ and runs TARGET for SECONDS on a copy of its seed corpus (new inputs land in build-fuzz/corpus/TARGET;
# crashes in build-fuzz/crashes/TARGET). fuzz.sh --list names the targets.
# Targets live beside their area's tests: tests/<area>/fuzz/<target>.cpp, seeds in tests/<area>/fuzz/<target>/,
# and what the target always needs to run (libFuzzer flags, NAME=VALUE settings) in tests/<area>/fuzz/<target>.options.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

targets() {
  for f in "$root"/tests/*/fuzz/*.cpp; do
    [ -e "$f" ] && basename "$f" .cpp
  done
}

if [ "${1:-}" = "--list" ]; then
  targets
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...] | scripts/fuzz.sh --list" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
# The executable's name (fuzz_TARGET) names its target too.
if ! targets | grep -x "$target" >/dev/null && [ "${target#fuzz_}" != "$target" ]; then
  target=${target#fuzz_}
fi
# grep reads the whole list: with -q it would stop early, and pipefail would count the writer's SIGPIPE.
if ! targets | grep -x "$target" >/dev/null; then
  echo "fuzz.sh: no fuzz target '$target' (scripts/fuzz.sh --list names them)" >&2
  exit 2
fi
seeds=$(ls -d "$root"/tests/*/fuzz/"$target")

dir=$root/build-fuzz
CC=clang-14 CXX=clang++-14 TAVRIN_SANITIZE=fuzz TAVRIN_CMAKE_ARGS="-DTAVRIN_BUILD_BENCH=OFF ${TAVRIN_CMAKE_ARGS:-}" \
  bash "$root/scripts/build.sh" "$dir" "fuzz_$target"

corpus=$dir/corpus/$target crashes=$dir/crashes/$target
mkdir -p "$corpus" "$crashes"
cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
# NAME=VALUE lines are the environment (sanitizer options), the others libFuzzer's flags.
options=()
if [ -f "$seeds.options" ]; then
  while read -r line; do
    case $line in
      '' | '#'*) ;;
      -*) options+=("$line") ;;
      *=*) export "${line?}" ;;
    esac
  done < "$seeds.options"
fi
cd "$dir"
exec "$dir/tests/$(basename "$(dirname "$(dirname "$seeds")")")/fuzz_$target" \
  -max_total_time="$seconds" -artifact_prefix="$crashes/" -print_final_stats=1 "${options[@]}" "$@" "$corpus"
