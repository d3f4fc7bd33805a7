// The workloads' geometry, the same numbers on both sides: canvas-workloads.js (the player) and
// canvas-peer.mjs (a Canvas 2D API) are each built from it. Sizes in device pixels of a 1280 × 720 frame.
'use strict';

const W = 1280, H = 720;

// The same pseudo-random numbers every run, in [0, 1).
function numbers(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
}

const shapes = {
  circles() {
    const r = numbers(1);
    return Array.from({ length: 10000 }, () =>
      ({ x: r() * W, y: r() * H, radius: 2 + r() * 18, color: [r(), r(), r(), 0.7] }));
  },
  beziers() {
    const r = numbers(2);
    return Array.from({ length: 2000 }, () => ({
      points: Array.from({ length: 8 }, (_, i) => (i % 2 ? r() * H : r() * W)),
      color: [r(), r(), r(), 1],
    }));
  },
  bigPath() {
    const r = numbers(3);
    // Ten turns of a jagged spiral.
    return Array.from({ length: 100001 }, (_, i) => {
      const angle = (i / 100000) * 20 * Math.PI, radius = 60 + (280 * i) / 100000 + 8 * r();
      return [Math.round((W / 2 + radius * Math.cos(angle)) * 10) / 10, Math.round((H / 2 + radius * Math.sin(angle)) * 10) / 10];
    });
  },
  gradients() {
    const r = numbers(4);
    return Array.from({ length: 500 }, (_, i) => {
      const x = r() * (W - 200), y = r() * (H - 150), w = 50 + r() * 150, h = 50 + r() * 100;
      return {
        radial: i % 2 === 1, x, y, w, h,
        points: i % 2 ? [x + w / 2, y + h / 2, Math.max(w, h) / 2, 0] : [x, y, x + w, y + h],
        stops: [[0, r(), r(), r(), 1], [0.5, r(), r(), r(), 0.8], [1, r(), r(), r(), 1]],
      };
    });
  },
  images() {
    const r = numbers(5);
    return Array.from({ length: 200 }, () => {
      const angle = r() * 2 * Math.PI, scale = 0.3 + r() * 0.9;
      return { tx: r() * W, ty: r() * H, c: Math.cos(angle), s: Math.sin(angle), size: 256 * scale };
    });
  },
  texts() {
    const r = numbers(6);
    return Array.from({ length: 1000 }, (_, i) =>
      ({ text: `run ${i} of the frame`, x: r() * (W - 150), y: r() * (H - 20), size: 12 + Math.floor(r() * 8) }));
  },
  paragraphs() {
    const r = numbers(7);
    const words = 'the quick brown fox jumps over a lazy dog while seven wizards box nimbly and quietly'.split(' ');
    return Array.from({ length: 50 }, (_, i) => ({
      text: Array.from({ length: 60 }, () => words[Math.floor(r() * words.length)]).join(' '),
      x: (i % 5) * 256 + 8, y: Math.floor(i / 5) * 72, width: 240, size: 12,
    }));
  },
  blurred() {
    const r = numbers(8);
    return Array.from({ length: 40 }, () =>
      ({ x: r() * W, y: r() * H, w: 40 + r() * 200, h: 40 + r() * 200, color: [r(), r(), r(), 1] }));
  },
  clipped() {
    const r = numbers(9);
    return Array.from({ length: 1000 }, () => {
      const x = r() * W, y = r() * H, radius = 5 + r() * 25;
      return { x, y, radius, clip: [x - radius, y - radius / 2, radius * 1.5, radius * 1.5], color: [r(), r(), r(), 1] };
    });
  },
  tiles() {
    const r = numbers(10);
    const out = [];
    for (let j = 0; j < 36; ++j)
      for (let i = 0; i < 64; ++i) out.push({ x: i * 20, y: j * 20, w: 19, h: 19, color: [r(), r(), r(), 0.5] });
    return out;
  },
  empty() {
    return [];
  },
  // One pixel: what any list that draws pays for the canvas's read-back and upload.
  dot() {
    return [{ x: 640, y: 360, w: 1, h: 1, color: [1, 0, 0, 1] }];
  },
};

if (typeof module !== 'undefined') module.exports = { W, H, shapes };
