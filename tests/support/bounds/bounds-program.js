// A player program that makes one entry of a binding's table cost what the host asks: "prepare" builds the
// input of a size for the entry (outside the call it measures), "run" makes the one native call. The entries of
// the display tables (ops, filter kinds, path verbs, paint kinds) are named by the host from the native tables;
// those of the JS-visible bindings (layout, accessibility, WebGPU) are listed here from the binding objects
// themselves, so a method added later appears without a change here. An entry with no recipe is answered
// "noRecipe", one whose cost no size changes "fixedCost", and one asked for more than its largest size
// "largest": the host tells them apart.
'use strict';

const outbox = [];
const emit = (event) => outbox.push(JSON.stringify(event));
const side = 512;
let canvas = null, other = null, device = null;
let prepared = null, building = null;

// ---- display lists ----

const paint = (r, g, b, a = 0.5, stroke = 0, width = 0, mode = 3) => [r, g, b, a, stroke, width, 1, mode];
const blue = paint(0, 0, 1);
const rect = (x, y, w, h, p = blue) => [8, 12, x, y, w, h, ...p];
const list = (ops, strings = [], handles = []) => ({ ops: new Float32Array(ops), strings, handles });
const replayOf = (made) => () => __tavrinSkia.replay(made.ops, made.strings, made.handles, canvas);

// The same pseudo-random numbers every run.
function randomNumbers(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return (seed / 2147483648) * side;
  };
}
const fixed = (v) => v.toFixed(1);
function pathOf(verb, count) {
  const next = randomNumbers(12345);
  const parts = [`M${fixed(next())} ${fixed(next())}`];
  const p = () => `${fixed(next())} ${fixed(next())}`;
  const make = {
    M: () => `M${p()} L${p()}`, L: () => `L${p()}`, H: () => `H${fixed(next())} V${fixed(next())}`,
    V: () => `V${fixed(next())} H${fixed(next())}`, C: () => `C${p()} ${p()} ${p()}`, S: () => `S${p()} ${p()}`,
    Q: () => `Q${p()} ${p()}`, T: () => `T${p()}`, A: () => `A40 30 15 1 0 ${p()}`, Z: () => `L${p()} L${p()} Z`,
  }[verb.toUpperCase()];
  if (!make) return null;
  for (let i = 0; i < count; ++i) parts.push(make());
  return parts.join('');
}

function repeated(count, ops) {
  const out = new Float32Array(count * ops.length);
  for (let i = 0; i < count; ++i) out.set(ops, i * ops.length);
  return out;
}
const repeatedList = (count, ops, strings = [], handles = [], tail = []) => {
  const body = repeated(count, ops);
  const all = new Float32Array(body.length + tail.length);
  all.set(body);
  all.set(tail, body.length);
  return { ops: all, strings, handles };
};

// A gradientRect of about n stops after `headOf(stops)`, written straight into the list's floats over several
// messages: an array of tens of millions of numbers spread into a list took the whole time limit to build.
// Two stops fewer than n, so that the op's count of arguments (10 + 5 a stop) stays a float the list holds
// exactly for the powers of two the host asks for.
function* gradientList(headOf, size) {
  const n = Math.max(1, size - 2), head = headOf(n);
  const ops = new Float32Array(head.length + 5 * n);
  ops.set(head);
  for (let i = 0, at = head.length; i < n; ++i, at += 5) {
    ops[at] = i / n, ops[at + 1] = i % 2, ops[at + 2] = 0.5, ops[at + 3] = 1 - (i % 2), ops[at + 4] = 1;
    if (i % 65536 === 65535) yield;
  }
  return { ops, strings: [], handles: [] };
}
// A style's JSON with `count` stops, written as text a slice of stops a message: JSON.stringify of millions of
// small arrays took the whole time limit to build.
function* styleText(kind, count, stroke) {
  const colors = [], positions = [];
  for (let from = 0; from < count; from += 65536) {
    const c = [], p = [];
    for (let i = from; i < Math.min(count, from + 65536); ++i) c.push(i % 2 ? '[1,0.5,0,1]' : '[0,0.5,0,1]'), p.push(i / count);
    colors.push(c.join(',')), positions.push(p.join(','));
    yield;
  }
  const paintOf = {
    color: { kind: 'color', color: [0, 1, 0, 0.5] },
    linear: { kind: 'linear', points: [0, 0, side, side] },
    radial: { kind: 'radial', center: [side / 2, side / 2], radius: side / 2 },
    sweep: { kind: 'sweep', center: [side / 2, side / 2], startAngle: 0 },
  }[kind];
  const stops = kind === 'color' ? '' : `,"colors":[${colors.join(',')}],"positions":[${positions.join(',')}]`;
  const made = JSON.stringify(paintOf).slice(0, -1) + stops + '}';
  return stroke ? `{"paint":${made},"stroke":{"width":3}}` : `{"paint":${made}}`;
}
const styleOf = (kind, count, stroke) => whole(styleText(kind, count, stroke));

const square = `M0 0 L${side} 0 L${side} ${side} L0 ${side} Z`;
// A 2 × 2 PNG, added once as "im".
const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0,
  0, 0, 114, 182, 13, 36, 0, 0, 0, 22, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 240, 31, 8, 27, 24, 128, 52, 8, 5, 0,
  83, 239, 7, 253, 170, 128, 23, 180, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130]);
const blurGraph = (sigma) => JSON.stringify({ nodes: [{ kind: 'source' }, { kind: 'blur', input: 0, sigmaX: sigma, sigmaY: sigma }], output: 1 });

// Each op by its name: a list whose cost grows with n.
const opRecipes = {
  save: (n) => repeatedList(n, [0, 0, 1, 0]),
  restore: (n) => repeatedList(n, [0, 0, 1, 0]),
  translate: (n) => repeatedList(n, [2, 2, 0.001, 0, ...rect(0, 0, 8, 8)]),
  concat: (n) => repeatedList(n, [3, 16, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.001, 0, 0, 1, ...rect(0, 0, 8, 8)]),
  clipRect: (n) => repeatedList(n, [0, 0, 4, 5, 1, 1, side - 2, side - 2, 1, ...rect(0, 0, side, side), 1, 0]),
  clipRRect: (n) => repeatedList(n, [0, 0, 5, 13, 1, 1, side - 2, side - 2, 9, 9, 9, 9, 9, 9, 9, 9, 1, ...rect(0, 0, side, side), 1, 0]),
  clipPath: (n) => list([6, 3, 0, 0, 1, ...rect(0, 0, side, side)], [pathOf('L', n)]),
  saveLayer: (n) => repeatedList(n, [7, 3, 0.5, 3, -1, ...rect(0, 0, side, side), 1, 0]),
  drawRect: (n) => repeatedList(n, rect(0, 0, side, side)),
  drawRRect: (n) => repeatedList(n, [9, 20, 0, 0, side, side, 40, 40, 40, 40, 40, 40, 40, 40, ...blue]),
  drawDRRect: (n) => repeatedList(n, [10, 32, 0, 0, side, side, 40, 40, 40, 40, 40, 40, 40, 40, 50, 50, 400, 400, 9, 9, 9, 9, 9, 9, 9, 9, ...blue]),
  drawPath: (n) => list([11, 10, 0, 0, ...blue], [pathOf('L', n)]),
  boxShadow: (n) => repeatedList(n, [12, 21, 10, 10, 400, 400, 8, 8, 8, 8, 8, 8, 8, 8, 4, 4, 0, 30, 0, 0, 0, 0.5, 0]),
  // One long word, then words: each is wrapped and measured in its own way, and the word comes first so that
  // the words' cost cannot hide its.
  paragraph: (n) => list([13, 4, 0, 0, 0, side],
    [JSON.stringify({ runs: [{ text: 'x'.repeat(n - (n >> 2)) + ' ' + 'lorem ipsum dolor sit amet '.repeat(Math.ceil(n / 108)).slice(0, n >> 2), fontSize: 14, color: [1, 1, 1, 1] }] })]),
  image: (n) => repeatedList(n, [14, 11, 0, 0, 0, 2, 2, 0, 0, side, side, 1, 1], ['im']),
  canvas: (n) => repeatedList(n, [15, 6, 0, 0, 0, side, side, 1], [], [other]),
  gradientRect: (n) => gradientList((stops) => [16, 10 + 5 * stops, 0, 0, 0, side, side, 0, 0, side, side, stops], n),
  imagePattern: (n) => repeatedList(n, [17, 10, 0, 0, 0, side, side, 0, 0, 4, 4, 1], ['im']),
  saveLayerFilter: (n) => repeatedList(n, [18, 7, 0, 1, 3, 0, 0, -1, 0, ...rect(0, 0, side, side), 1, 0], [blurGraph(20)]),
  backdropFilter: (n) => repeatedList(n, [19, 5, 0, 0, 0, side, side, 1, 0], [blurGraph(20)]),
  styledPath: (n) => list([20, 2, 0, 1], [pathOf('L', n), styleOf('linear', 16, true)]),
};

// Each filter kind by its name: a node of it (over node 0, the source), drawn in n layers one after another.
const filterNodes = {
  source: () => ({ kind: 'source' }),
  sourceAlpha: () => ({ kind: 'sourceAlpha' }),
  flood: () => ({ kind: 'flood', color: [1, 0, 0, 0.5] }),
  crop: () => ({ kind: 'crop', input: 0, crop: [4, 4, 300, 300], tileMode: 'mirror' }),
  blur: () => ({ kind: 'blur', input: 0, sigmaX: 30, sigmaY: 30 }),
  colorMatrix: () => ({ kind: 'colorMatrix', input: 0, matrix: [0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0] }),
  table: () => ({ kind: 'table', input: 0, tables: [0, 1, 2, 3].map((k) => Array.from({ length: 256 }, (_, i) => (i * (k + 1)) % 256)) }),
  offset: () => ({ kind: 'offset', input: 0, dx: 4, dy: -3 }),
  merge: () => ({ kind: 'merge', inputs: Array(64).fill(0) }),
  blend: () => ({ kind: 'blend', background: 0, foreground: 0, mode: 25 }),
  arithmetic: () => ({ kind: 'arithmetic', background: 0, foreground: 0, k1: 0.5, k2: 0.5, k3: 0.5, k4: 0.1 }),
  dropShadow: () => ({ kind: 'dropShadow', input: 0, dx: 2, dy: 2, sigmaX: 20, sigmaY: 20, color: [0, 0, 0, 1] }),
  morphology: () => ({ kind: 'morphology', input: 0, operator: 'dilate', radiusX: 40, radiusY: 40 }),
  displacementMap: () => ({ kind: 'displacementMap', color: 0, displacement: 0, scale: 40, xChannel: 'R', yChannel: 'A' }),
  convolve: () => ({ kind: 'convolve', input: 0, sizeX: 9, sizeY: 9, kernel: Array(81).fill(1 / 81), gain: 1, bias: 0, offsetX: 4, offsetY: 4, tileMode: 'repeat', convolveAlpha: true }),
  lighting: () => ({ kind: 'lighting', input: 0, lighting: 'specular', color: [1, 1, 0.5, 1], surfaceScale: 3, constant: 1, shininess: 20,
    light: { kind: 'spot', location: [16, 16, 30], target: [10, 10, 0], falloffExponent: 2, cutoffAngle: 30 } }),
  turbulence: () => ({ kind: 'turbulence', noise: 'fractalNoise', octaves: 8, baseFrequencyX: 0.05, baseFrequencyY: 0.05, seed: 7 }),
  tile: () => ({ kind: 'tile', input: 0, source: [0, 0, 7, 7], destination: [0, 0, side, side] }),
  gamma: () => ({ kind: 'gamma', input: 0, to: 'linearRGB' }),
  luminanceToAlpha: () => ({ kind: 'luminanceToAlpha', input: 0 }),
  image: () => ({ kind: 'image', key: 'im', source: [0, 0, 2, 2], destination: [0, 0, side, side] }),
};
function filterRecipe(kind) {
  const node = filterNodes[kind];
  if (!node) return null;
  const graph = JSON.stringify({ nodes: [{ kind: 'source' }, node()], output: 1 });
  return (n) => repeatedList(n, [18, 7, 0, 1, 3, 0, 0, -1, 0, ...rect(0, 0, side, side), 1, 0], [graph]);
}

const pathRecipe = (verb) => (pathOf(verb, 1) ? (n) => list([11, 10, 0, 0, ...blue], [pathOf(verb, n)]) : null);
// The parse alone: n of the verb's sets, the last point past what the target holds, so the op is left out once
// the path is read.
const parseRecipe = (verb) => {
  const head = pathOf(verb, 0);
  if (head === null) return null;
  const sets = pathOf(verb, 1024).slice(head.length);
  return (n) => list([11, 10, 0, 0, ...blue], [head + sets.repeat(Math.ceil(n / 1024)) + ' L5000000 0']);
};
const paintRecipe = (name) => {
  const [kind, how] = name.split(' ');
  if (!['color', 'linear', 'radial', 'sweep'].includes(kind)) return null;
  // A colour's cost grows with its path; a gradient's with its stops as well.
  return function* (n) {
    const style = yield* styleText(kind, kind === 'color' ? 2 : n, how === 'stroke');
    return list([20, 2, 0, 1], [pathOf('L', kind === 'color' ? n : 64), style]);
  };
};
const gradientRecipe = (name) => {
  const kind = { linear: 0, radial: 1, sweep: 2 }[name];
  if (kind === undefined) return null;
  return (n) => gradientList((stops) => [16, 10 + 5 * stops, kind, 0, 0, side, side, side / 2, side / 2,
    kind === 1 ? side / 2 : 0, side, stops], n);
};

// Each JSON description with n more values than it needs, in a member its reader passes over.
const padded = (json, n) => json.slice(0, -1) + ',"pad":[' + '0,'.repeat(Math.max(0, n - 1)) + '0]}';
const descriptionRecipes = {
  filter: (n) => list([18, 7, 0, 1, 3, 0, 0, -1, 0, ...rect(0, 0, 8, 8), 1, 0], [padded(blurGraph(1), n)]),
  style: (n) => list([20, 2, 0, 1], [square, padded(styleOf('color', 2, false), n)]),
  paragraph: (n) => list([13, 4, 0, 0, 0, side],
    [padded(JSON.stringify({ runs: [{ text: 'lorem', fontSize: 14, color: [1, 1, 1, 1] }] }), n)]),
};

// Texts whose layout the text library does in calls costing more than their length, each drawn as one
// paragraph: one grapheme of a letter under n marks, and n lines without a space.
const paragraphOf = (text) => list([13, 4, 0, 0, 0, side], [JSON.stringify({ runs: [{ text, fontSize: 14, color: [1, 1, 1, 1] }] })]);
const textRecipes = {
  marks: (n) => paragraphOf('a' + '\u0301'.repeat(n)),
  lines: (n) => paragraphOf('a\n'.repeat(n)),
};

const displayTables = {
  text: (name) => textRecipes[name] || null,
  op: (name) => opRecipes[name] || null,
  filter: filterRecipe,
  verb: pathRecipe,
  parse: parseRecipe,
  description: (name) => descriptionRecipes[name] || null,
  paint: paintRecipe,
  gradient: gradientRecipe,
};

// ---- the JS-visible bindings, listed from their own objects ----

const methodsOf = (object) => Object.getOwnPropertyNames(object).filter((name) => typeof object[name] === 'function' && name !== 'constructor');

const Y = () => __tavrinYoga;
function* wideTree(n) {
  const root = Y().Node.create();
  root.setFlexDirection(Y().FlexDirection.Row);
  root.setFlexWrap(Y().Wrap.Wrap);
  for (let i = 0; i < n; ++i) {
    const child = Y().Node.create();
    child.setWidth(3);
    child.setHeight(3);
    root.insertChild(child, i);
    if (i % 4096 === 4095) yield;
  }
  return root;
}
// A generator's value, built in one go.
const whole = (made) => {
  for (;;) {
    const step = made.next();
    if (step.done) return step.value;
  }
};
function* chain(n) {
  const top = Y().Node.create();
  let at = top;
  for (let i = 1; i < n; ++i) {
    const down = Y().Node.create();
    at.insertChild(down, 0);
    at = down;
    if (i % 4096 === 0) yield;
  }
  return { top, leaf: at };
}
// The most nodes a tree of these recipes holds: a free costs a bounded slice of its tree, whatever its size,
// and insertChild's check, metered, costs about 1 µs a level of the two chains, so it passes the limit at
// about a million levels, whose build (with the trees of the other rows) ran for minutes.
const kLargestTree = 1 << 17;
const layoutRecipes = {
  // Passes at widths the tree was not laid out at, so that a tree of moderate memory costs the limit.
  'Node.calculateLayout': function* (n) {
    const root = yield* wideTree(n);
    return () => { for (let i = 1; i <= 16; ++i) root.calculateLayout(side + i, side); };
  },
  'Node.insertChild': function* (n) {
    if (n > kLargestTree) return 'largest';
    const { top } = yield* chain(n), other = yield* chain(n);
    return () => other.leaf.insertChild(top, 0);
  },
  'Node.freeRecursive': function* (n) {
    if (n > kLargestTree) return 'largest';
    const root = yield* wideTree(n);
    return () => root.freeRecursive();
  },
  'Node.free': function* (n) {
    if (n > kLargestTree) return 'largest';
    const root = yield* wideTree(n);
    return () => root.free();
  },
  'Node.getChildCount': 'fixed', 'Node.getComputedLayout': 'fixed', 'Node.setMeasureFunc': 'fixed',
  'Node.create': 'fixed', 'Config.create': 'fixed', 'Config.free': 'fixed',
};
// The statics of Node and Config, and the methods their objects share.
const layoutEntries = () => {
  const names = [];
  const node = Y().Node.create(), config = Y().Config.create();
  for (const [owner, object, made] of [['Node', Y().Node, node], ['Config', Y().Config, config]]) {
    for (const m of methodsOf(object)) names.push(`${owner}.${m}`);
    for (let p = Object.getPrototypeOf(made); p && p !== Object.prototype; p = Object.getPrototypeOf(p))
      for (const m of methodsOf(p)) names.push(`${owner}.${m}`);
  }
  node.free();
  if (typeof config.free === 'function') config.free();
  return [...new Set(names)];
};
// Setters take one value: their cost is fixed.
const layoutRecipe = (name) => layoutRecipes[name] || (/^(Node|Config)\.(set|get|is|mark|reset|copy)/.test(name) ? 'fixed' : null);

const a11yRecipes = {
  // n nodes up to the tree's limit, past it longer texts on each.
  update: (n) => {
    const count = Math.min(n, 65535), t = 'x'.repeat(Math.min(65536, Math.ceil(n / 65535)));
    const nodes = [{ id: 1, key: 'root', role: 'pane', bounds: [0, 0, side, side], actions: [], children: Array.from({ length: count }, (_, i) => i + 2) }];
    for (let i = 0; i < count; ++i) nodes.push({ id: i + 2, key: `k${i}`, role: 'button', label: t, description: t, value: t, bounds: [i % side, 0, 4, 4], actions: [], children: [] });
    const tree = { root: 1, focus: 1, scale: 1, nodes };
    return () => __tavrinAccessibility.update(tree);
  },
};

// WebGPU calls that take a size: the size in bytes or texels, up to what the device allows.
const gpuRecipes = {
  'device.createBuffer': (n) => () => device.createBuffer({ size: n * 1024, usage: GPUBufferUsage.COPY_DST }).destroy(),
  'device.createTexture': (n) => () => device.createTexture({ size: [Math.min(n, 8192), Math.min(n, 8192)], format: 'rgba8unorm', usage: GPUTextureUsage.COPY_DST }).destroy(),
  'queue.writeBuffer': (n) => {
    const buffer = device.createBuffer({ size: n * 1024, usage: GPUBufferUsage.COPY_DST });
    const data = new Uint8Array(n * 1024);
    return () => device.queue.writeBuffer(buffer, 0, data);
  },
  'queue.writeTexture': (n) => {
    const s = Math.min(n, 8192);
    const texture = device.createTexture({ size: [s, s], format: 'rgba8unorm', usage: GPUTextureUsage.COPY_DST });
    const data = new Uint8Array(s * s * 4);
    return () => device.queue.writeTexture({ texture }, data, { bytesPerRow: s * 4 }, [s, s]);
  },
  'canvases.create': (n) => () => __tavrinCanvases.create(Math.min(n, 16384), Math.min(n, 16384)),
  // Up to the largest side a canvas takes.
  'canvases.read': (n) => {
    if (n > 16384) return 'largest';
    const c = __tavrinCanvases.create(n, n);
    c.getContext('webgpu').configure({ device, format: 'rgba8unorm' });
    c.getContext('webgpu').getCurrentTexture();
    return () => __tavrinCanvases.read(c);
  },
};

// The audio engine's calls whose cost a batch's size sets. The cycle check of a batch walks the engine's
// recorded graph as well as the batch's edges.
let engine = null;
const offlineEngine = () => {
  if (engine) engine.dispose();
  engine = __tavrinAudioNative.createEngine({ sampleRate: 48000, outputChannels: 1, inputChannels: 0,
    mode: 'offline' });
  return engine;
};
const audioRecipes = {
  // A chain of n nodes; then a batch whose first edge hangs a node from the chain's top and whose last closes
  // a cycle through it, so that each step of the search for the first edge that cycles walks the chain.
  'engine.applyInstructions': function* (n) {
    const made = offlineEngine();
    for (let from = 1; from <= n; from += 16384) {
      const batch = [];
      for (let id = from; id < Math.min(n, from + 16384); ++id) batch.push([0, id, 'const'], [2, id, id + 1, 0]);
      made.applyInstructions(batch);
      yield;
    }
    const batch = [[0, n, 'const'], [0, n + 1, 'const'], [2, 1, n + 1, 0]];
    for (let id = n + 2; id < n + 1024; ++id) batch.push([0, id, 'const'], [2, n + 1, id, 0]);
    batch.push([2, n + 1, 1, 0]);
    return () => {
      try {
        made.applyInstructions(batch);
      } catch (e) {
        if (!/would become its own descendant/.test(e.message)) throw e;
      }
    };
  },
  // A channel of n frames of 2048 samples, up to the most frames the derivation takes (4096, its largest
  // work), which stands for the sizes past it up to four times that.
  'engine.deriveResource': (n) => {
    if (n > 4 * 4096) return 'largest';
    const frames = Math.min(n, 4096);
    const made = offlineEngine();
    const channel = new Float32Array(frames * 2048);
    for (let i = 0; i < channel.length; ++i) channel[i] = Math.sin(i * 0.01);
    return () => made.deriveResource('wavetable', [frames], [channel]);
  },
  // One batch of n nodes with a property each, for the engine to make.
  'engine.applyInstructions nodes': function* (n) {
    const made = offlineEngine();
    const batch = [];
    for (let id = 1; id <= n; ++id) {
      batch.push([0, id, 'const'], [3, id, 'value', 0.5]);
      if (id % 16384 === 0) yield;
    }
    batch.push([5]);
    return () => made.applyInstructions(batch);
  },
};

const areas = {
  layout: { entries: layoutEntries, recipe: layoutRecipe },
  accessibility: { entries: () => methodsOf(__tavrinAccessibility), recipe: (name) => a11yRecipes[name] || null },
  gpu: { entries: () => Object.keys(gpuRecipes), recipe: (name) => gpuRecipes[name] || null },
  audio: { entries: () => Object.keys(audioRecipes), recipe: (name) => audioRecipes[name] || null },
};

async function makeCanvas() {
  const adapter = await navigator.gpu.requestAdapter();
  device = await adapter.requestDevice({ requiredLimits: { maxTextureDimension2D: adapter.limits.maxTextureDimension2D } });
  const made = (w, h) => {
    const c = __tavrinCanvases.create(w, h);
    c.getContext('webgpu').configure({ device, format: 'rgba8unorm' });
    c.getContext('webgpu').getCurrentTexture();
    return c;
  };
  canvas = made(side, side);
  other = made(64, 64);
  __tavrinSkia.addImage('im', png);
}

const work = {
  canvas() {
    makeCanvas().then(() => emit({ kind: 'canvas' }), (e) => emit({ kind: 'failed', message: String(e) }));
    return null;
  },
  entries(m) {
    return { entries: areas[m.area].entries() };
  },
  prepare(m) {
    prepared = null;
    building = null;
    const table = displayTables[m.table] ? displayTables[m.table](m.entry) : areas[m.table] && areas[m.table].recipe(m.entry);
    if (table === 'fixed') return { outcome: 'fixedCost' };
    if (!table) return { outcome: 'noRecipe' };
    building = table(m.size);
    if (building === 'largest') return { outcome: 'largest' };
    return work.more();
  },
  more() {
    if (building && typeof building.next === 'function') {
      // About a third of the limit a message.
      for (const started = Date.now(); Date.now() - started < 200;) {
        const step = building.next();
        if (step.done) {
          building = step.value;
          break;
        }
      }
      if (typeof building.next === 'function') return { outcome: 'more' };
    }
    if (building === 'largest') return { outcome: 'largest' };
    prepared = typeof building === 'function' ? building : replayOf(building);
    building = null;
    return { outcome: 'prepared' };
  },
  run() {
    const run = prepared;
    prepared = null;
    run();
  },
  echo() {},
};

globalThis.__tavrinPlayer = {
  start() {},
  frame() {},
  post(text) {
    const message = JSON.parse(text);
    let result;
    try {
      result = work[message.do](message);
    } catch (e) {
      // A refusal (a size past a bound) is an answer too; the time-out is not caught here.
      emit({ kind: 'refused', do: message.do, message: String(e && e.message || e) });
      return;
    }
    if (result !== null) emit({ kind: 'done', do: message.do, ...(result || {}) });
  },
  drain() {
    return outbox.length === 0 ? undefined : outbox.splice(0).join('\n');
  },
  settle() {},
  saveState() {
    return 'null';
  },
};
