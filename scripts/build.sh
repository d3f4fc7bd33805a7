#!/usr/bin/env bash
# build.sh [build-dir [target...]]: configures (once) and builds. TAVRIN_SANITIZE=address|thread|fuzz picks a
# sanitizer build; every tree compiles with clang-14 unless CC and CXX say otherwise. Ends by printing how
# many compilations ccache answered from its cache.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=${TAVRIN_SANITIZE:-}
# One compiler for every tree: clang compiles test code in three fifths of gcc's time at -O0 and the product
# at -O2 in seven eighths, and under the sanitizers it finds more (stack use after scope, invalid enum values).
export CC=${CC:-clang-14} CXX=${CXX:-clang++-14}
# Paths relative to the checkout, so another clone of the project hits the same cache entries; precompiled
# headers are hashed by content, so their time stamps and the macros they define may differ.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# clang's precompiled headers hold the checkout's paths: ccache hashes the checksum beside each instead.
export CCACHE_PCH_EXTSUM=${CCACHE_PCH_EXTSUM:-1}
# A miss takes the included files from the compiler's own dependency list (-MD) instead of running the
# preprocessor first: a cold build compiled a seventh slower through ccache without it. Hits come from the
# direct mode as before.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
dir=${1:-$root/build${sanitize:+-$sanitize}}
# Absolute, so ccache (which runs in the build's subfolders) finds the stats log below.
dir=$(realpath -m "$dir")
shift || true
# A tree configured with another compiler starts afresh: CMake keeps the compiler it first found.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$CXX")" "$dir/CMakeCache.txt"; then
  echo "build.sh: $dir was configured with another compiler: configuring it afresh with $CXX" >&2
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
fi
# A tree that was moved, or whose checkout was, names its old places in its cache, which CMake refuses: it is
# configured afresh where it lies now, with the options it was given (its objects stay, and ccache has them).
kept=()
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
if [ -f "$dir/CMakeCache.txt" ] && { [ "$(realpath -m "$(cached CMAKE_CACHEFILE_DIR)")" != "$dir" ] ||
    [ "$(realpath -m "$(cached CMAKE_HOME_DIRECTORY)")" != "$(realpath "$root")" ]; }; then
  echo "build.sh: $dir was configured as $(cached CMAKE_CACHEFILE_DIR) from $(cached CMAKE_HOME_DIRECTORY):" \
       "configuring it afresh where it lies now" >&2
  mapfile -t kept < <(sed -n 's/^\(TAVRIN_[A-Z_]*\|CMAKE_BUILD_TYPE\):\(BOOL\|STRING\)=/-D\1:\2=/p' "$dir/CMakeCache.txt")
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${kept[@]}" -DTAVRIN_SANITIZE="$sanitize" ${TAVRIN_CMAKE_ARGS:-}
fi
# This build's own counts, apart from any other build sharing the cache.
export CCACHE_STATSLOG=$dir/ccache-stats.log
rm -f "$CCACHE_STATSLOG"
cmake --build "$dir" ${1:+--target "$@"}
if command -v ccache >/dev/null && [ -f "$CCACHE_STATSLOG" ]; then
  ccache --show-log-stats -v 2>/dev/null | awk -v d="$(basename "$dir")" '
    /^ *Hits:/ && hits == "" { hits = $2 } /^ *Misses:/ && misses == "" { misses = $2 }
    END { if (hits + misses > 0) printf "build: %s: ccache answered %d of %d compilations (%.0f%%)\n", d, hits, hits + misses, 100 * hits / (hits + misses) }'
fi
