#!/usr/bin/env bash
# against-canvas.sh BUILD_DIR [CORE] [ROUNDS] [FRAMES] [WORKLOAD…]: the player's display lists against a Canvas 2D
# API on Skia's CPU raster (@napi-rs/canvas, installed by this script into a scratch folder: a peer for this
# measure only), at 1280 × 720, each side on one core, rounds alternated (ours, then the peer's), each round the
# median of FRAMES warm frames. Ours is the program's building of the list, __tavrinSkia.replay and the read of
# the canvas, through the C interface (canvas/canvas-workloads.js); the peer's its calls and getImageData
# (canvas/canvas-peer.js); both draw the geometry of canvas/shapes.js. Prints per workload the medians of
# the rounds' medians (and ours ÷ the peer's, least / median / most over the rounds), our draw alone (the
# replay and the read, without the program's building of the list) and its ratio to the peer's frame, and the
# share of pixels of the last frame of which some channel lies more than 8 levels from the peer's.
# TAVRIN_CANVAS_PEER_DIR keeps the scratch folder between runs (default: a new one, removed at the end).
# TAVRIN_CANVAS_OURS_CORES runs ours on those cores instead (a taskset list, such as 3-6: the replay draws
# large lists in bands on up to 4 of the cores it may use); the peer stays on CORE.
set -euo pipefail
build=$(cd "$1" && pwd) core=${2:-3} rounds=${3:-5} frames=${4:-20}
shift $(( $# < 4 ? $# : 4 ))
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(circles beziers bigPath gradients images texts paragraphs blurred clipped tiles empty dot)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ours=$build/bench/display/bench_canvas_workloads
[ -x "$ours" ] || { echo "build bench_canvas_workloads first: scripts/build.sh $1 bench_canvas_workloads" >&2; exit 1; }
scratch=${TAVRIN_CANVAS_PEER_DIR:-}
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d /tmp/tavrin-canvas-peer-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$scratch"
if [ ! -d "$scratch/node_modules/@napi-rs/canvas" ]; then
  npm install --prefix "$scratch" --no-save --no-audit --no-fund --loglevel=error @napi-rs/canvas >&2
fi
peer() { taskset -c "$core" node "$here/canvas/canvas-peer.js" "$scratch" "$@"; }
peer image "$scratch/texture.png"
export EGL_PLATFORM=surfaceless
[ -n "${XDG_RUNTIME_DIR:-}" ] || export XDG_RUNTIME_DIR=$scratch

results=$scratch/results
: >"$results"
for ((r = 1; r <= rounds; r++)); do
  for w in "${workloads[@]}"; do
    # The first round keeps both sides' pixels.
    pixels=()
    [ "$r" = 1 ] && pixels=("$scratch/ours-$w.rgba")
    line=$(taskset -c "${TAVRIN_CANVAS_OURS_CORES:-$core}" "$ours" "$scratch/texture.png" "$w" "$frames" "${pixels[@]}" \
      2> >(grep -v XDG_RUNTIME >&2))
    echo "ours $r $line" >>"$results"
    [ "$r" = 1 ] && pixels=("$scratch/peer-$w.rgba")
    line=$(peer "$scratch/texture.png" "$w" "$frames" "${pixels[@]}")
    echo "peer $r $line" >>"$results"
  done
  echo "round $r of $rounds done" >&2
done

node - "$results" "$scratch" "${workloads[@]}" <<'JS'
const fs = require('fs');
const [results, scratch, ...workloads] = process.argv.slice(2);
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const rounds = {};  // side ('ours', 'draw' or 'peer') → workload → [median of each round]
for (const line of fs.readFileSync(results, 'utf8').trim().split('\n')) {
  const [frames, draws] = line.split(' / ');
  const [side, round, workload, ...ms] = frames.split(' ');
  ((rounds[side] ??= {})[workload] ??= [])[Number(round) - 1] = median(ms.map(Number));
  if (draws) ((rounds.draw ??= {})[workload] ??= [])[Number(round) - 1] = median(draws.split(' ').map(Number));
}
const far = (w) => {
  try {
    const a = fs.readFileSync(`${scratch}/ours-${w}.rgba`), b = fs.readFileSync(`${scratch}/peer-${w}.rgba`);
    if (a.length !== b.length) return 'sizes differ';
    let count = 0;
    for (let i = 0; i < a.length; i += 4)
      if (Math.abs(a[i] - b[i]) > 8 || Math.abs(a[i + 1] - b[i + 1]) > 8 || Math.abs(a[i + 2] - b[i + 2]) > 8 ||
          Math.abs(a[i + 3] - b[i + 3]) > 8) ++count;
    return (100 * count / (a.length / 4)).toFixed(2) + '%';
  } catch (e) { return '—'; }
};
console.log('| workload | ours ms | peer ms | ours ÷ peer (least / median / most) | our draw ms | draw ÷ peer (least / median / most) | pixels > 8 levels apart |');
console.log('|---|---|---|---|---|---|---|');
const f = (v) => v.toFixed(2);
const spread = (a, p) => {
  const ratios = a.map((v, i) => v / p[i]).filter(Number.isFinite);
  return `${f(Math.min(...ratios))} / ${f(median(ratios))} / ${f(Math.max(...ratios))}`;
};
for (const w of workloads) {
  const o = rounds.ours?.[w] ?? [], d = rounds.draw?.[w] ?? [], p = rounds.peer?.[w] ?? [];
  console.log(`| ${w} | ${f(median(o))} | ${f(median(p))} | ${spread(o, p)} | ${f(median(d))} | ${spread(d, p)} | ${far(w)} |`);
}
JS
