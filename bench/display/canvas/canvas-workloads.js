// The workloads of against-canvas.sh drawn by the player: shapes.js comes first in the packed program. Each
// frame is the program's building of the list, __tavrinSkia.replay and the read of the canvas; its draw is the
// replay and the read alone.
'use strict';

const outbox = [];
const emit = (event) => outbox.push(JSON.stringify(event));
let canvas = null;

const fill = (c) => [c[0], c[1], c[2], c[3], 0, 0, 1, 3];
const strokeOf = (c, width) => [c[0], c[1], c[2], c[3], 1, width, 1, 3];
const white = [8, 12, 0, 0, W, H, ...fill([1, 1, 1, 1])];
const circleOp = (x, y, radius, color) => {
  const radii = new Array(8).fill(radius);
  return [9, 20, x - radius, y - radius, 2 * radius, 2 * radius, ...radii, ...fill(color)];
};
const paragraphOf = (text, size) => JSON.stringify({ runs: [{ text, size, color: [0, 0, 0, 1] }] });

// Each maker builds one frame's list from its shapes: { ops, strings, handles }.
const makers = {
  circles(all) {
    const ops = [...white];
    for (const c of all) ops.push(...circleOp(c.x, c.y, c.radius, c.color));
    return { ops, strings: [] };
  },
  beziers(all) {
    const ops = [...white], strings = [];
    all.forEach((b, i) => {
      const p = b.points.map((v) => v.toFixed(1));
      strings.push(`M${p[0]} ${p[1]}C${p[2]} ${p[3]} ${p[4]} ${p[5]} ${p[6]} ${p[7]}`);
      ops.push(11, 10, i, 0, ...strokeOf(b.color, 3));
    });
    return { ops, strings };
  },
  bigPath(points) {
    const parts = [`M${points[0][0]} ${points[0][1]}`];
    for (let i = 1; i < points.length; ++i) parts.push(`L${points[i][0]} ${points[i][1]}`);
    parts.push('Z');
    return { ops: [...white, 11, 10, 0, 0, ...fill([0.2, 0.3, 0.8, 1])], strings: [parts.join('')] };
  },
  gradients(all) {
    const ops = [...white];
    for (const g of all) ops.push(16, 10 + 5 * g.stops.length, g.radial ? 1 : 0, g.x, g.y, g.w, g.h, ...g.points,
      g.stops.length, ...g.stops.flat());
    return { ops, strings: [] };
  },
  images(all) {
    const ops = [...white];
    for (const m of all) {
      ops.push(0, 0, 3, 16, m.c, m.s, 0, 0, -m.s, m.c, 0, 0, 0, 0, 1, 0, m.tx, m.ty, 0, 1);
      ops.push(14, 11, 0, 0, 0, 256, 256, -m.size / 2, -m.size / 2, m.size, m.size, 1, 1, 1, 0);
    }
    return { ops, strings: ['texture'] };
  },
  texts(all) {
    const ops = [...white], strings = [];
    all.forEach((t, i) => {
      strings.push(paragraphOf(t.text, t.size));
      ops.push(13, 4, i, t.x, t.y, 1000);
    });
    return { ops, strings };
  },
  paragraphs(all) {
    const ops = [...white], strings = [];
    all.forEach((p, i) => {
      strings.push(paragraphOf(p.text, p.size));
      ops.push(13, 4, i, p.x, p.y, p.width);
    });
    return { ops, strings };
  },
  blurred(all) {
    const ops = [...white, 7, 3, 1, 3, 0];
    for (const b of all) ops.push(8, 12, b.x, b.y, b.w, b.h, ...fill(b.color));
    ops.push(1, 0);
    return { ops, strings: [], handles: [{ type: 'blur', sigmaX: 20, sigmaY: 20 }] };
  },
  clipped(all) {
    const ops = [...white];
    for (const c of all) ops.push(0, 0, 4, 5, ...c.clip, 1, ...circleOp(c.x, c.y, c.radius, c.color), 1, 0);
    return { ops, strings: [] };
  },
  tiles(all) {
    const ops = [...white];
    for (const t of all) ops.push(8, 12, t.x, t.y, t.w, t.h, ...fill(t.color));
    return { ops, strings: [] };
  },
  empty() {
    return { ops: [], strings: [] };
  },
  dot(all) {
    const ops = [];
    for (const t of all) ops.push(8, 12, t.x, t.y, t.w, t.h, ...fill(t.color));
    return { ops, strings: [] };
  },
};

function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return btoa(text);
}

const work = {
  async setup(m) {
    const adapter = await navigator.gpu.requestAdapter();
    const device = await adapter.requestDevice();
    canvas = __tavrinCanvases.create(W, H);
    canvas.getContext('webgpu').configure({ device, format: 'rgba8unorm' });
    canvas.getContext('webgpu').getCurrentTexture();
    __tavrinSkia.addImageFile('texture', m.image);
    emit({ kind: 'ready' });
  },
  run(m) {
    const input = shapes[m.workload]();
    const make = makers[m.workload];
    const times = [], draws = [];
    let read = null;
    for (let frame = -3; frame < m.frames; ++frame) {
      const started = performance.now();
      const list = make(input);
      const ops = new Float32Array(list.ops);
      const built = performance.now();
      __tavrinSkia.replay(ops, list.strings, list.handles || [], canvas);
      read = __tavrinCanvases.read(canvas);
      const ended = performance.now();
      if (frame >= 0) times.push(ended - started), draws.push(ended - built);
    }
    const text = (v) => v.map((t) => t.toFixed(3)).join(' ');
    emit({ kind: 'ran', ms: text(times), drawMs: text(draws), ...(m.pixels ? { pixels: base64(read) } : {}) });
  },
};

globalThis.__tavrinPlayer = {
  start() {},
  frame() {},
  post(text) {
    const message = JSON.parse(text);
    Promise.resolve()
      .then(() => work[message.do](message))
      .catch((e) => emit({ kind: 'failed', message: String((e && e.stack) || e) }));
  },
  drain() {
    return outbox.length === 0 ? undefined : outbox.splice(0).join('\n');
  },
  settle() {},
  saveState() {
    return 'null';
  },
};
