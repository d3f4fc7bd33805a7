#!/usr/bin/env bash
# against-library.sh BUILD_DIR ELEM_REF [CORE] [ROUNDS]: ours against the library's renderer, alternated on
# one core, microseconds per 128-frame block:
# - 1,000 built-in "svf" and "mul" stages: engine_bench's chains against `elem-ref bench svf|mul 1000`;
# - the 64-voice graph of graphs/voices64.json rendered by tavrin-render and by `elem-ref render`, 4,000
#   blocks each, less the time either takes to render and print graphs/silence.json for as many blocks.
set -euo pipefail
build=$1 ref=$2 core=${3:-3} rounds=${4:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=$build/bench/engine/engine_bench
render=$build/tools/render/tavrin-render
blocks=4000
seconds() { # seconds EXE GRAPH
  local start end
  start=$(date +%s.%N)
  taskset -c "$core" "$1" render "$here/graphs/$2.json" "$blocks" 1 >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}
for ((r = 1; r <= rounds; r++)); do
  for kind in svf mul; do
    lib=$(taskset -c "$core" "$ref" bench "$kind" 1000 2000 | sed -n 's/.*us_per_block=\([0-9.]*\).*/\1/p')
    filter=BM_BuiltinSvfChain1000
    [ "$kind" = mul ] && filter=BM_BuiltinMulChain1000
    ours=$(taskset -c "$core" "$bench" --benchmark_filter="$filter\$" --benchmark_min_time=1 2>/dev/null |
      sed -n 's/.*us_per_block=\([0-9.k]*\).*/\1/p')
    case $ours in *k) ours=$(awk -v v="${ours%k}" 'BEGIN { print v * 1000 }') ;; esac
    awk -v k="$kind" -v l="$lib" -v o="$ours" -v r="$r" \
      'BEGIN { printf "round %d %s x1000: library %.1f us, ours %.1f us, ours/library %.3f\n", r, k, l, o, o / l }'
  done
  lv=$(seconds "$ref" voices64) ls=$(seconds "$ref" silence) ov=$(seconds "$render" voices64) os=$(seconds "$render" silence)
  awk -v lv="$lv" -v ls="$ls" -v ov="$ov" -v os="$os" -v b="$blocks" -v r="$r" 'BEGIN {
    l = (lv - ls) / b * 1e6; o = (ov - os) / b * 1e6
    printf "round %d 64 voices: library %.1f us, ours %.1f us, ours/library %.3f\n", r, l, o, o / l }'
done
