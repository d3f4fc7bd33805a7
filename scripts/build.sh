#!/usr/bin/env bash
# build.sh [build-dir [target...]]: configures (once) and builds. TAVRIN_SANITIZE=address|thread picks a sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=${TAVRIN_SANITIZE:-}
# Paths relative to the checkout, so another clone of the project hits the same cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
dir=${1:-$root/build${sanitize:+-$sanitize}}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DTAVRIN_SANITIZE="$sanitize" ${TAVRIN_CMAKE_ARGS:-}
fi
cmake --build "$dir" ${1:+--target "$@"}
