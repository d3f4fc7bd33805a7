// The player program: keeps the project the host sends, answers with event lines, saves and restores the
// project as its state and renders it off screen as the view shows it. A project that asks for a canvas gets one
// on the GPU, presented when what it shows changes (every frame while it moves), and its "kind" says what is
// drawn there:
//   "scene" (the default): its "scene" drawn through the 2D binding over the background;
//   "triangle": a WebGPU render pass that draws one coloured triangle on the background, turning about the
//     canvas's centre when the project gives it a "spin" (turns a second, counted from its first frame);
//   "controls": a control surface laid out with the layout binding, drawn through the 2D binding and
//     described to the accessibility binding, whose actions change it;
//   "video": the newest frame of a live video source the shell feeds in (a camera, a screen share), fitted
//     into the canvas over the background; its "source" names the slot and, if it likes, the kind.
// Its "audio" batch plays on one realtime engine whose inputs are the host's live channels; what the engine's
// nodes report as errors reaches the host, each once. The host may ask for exports ("export" messages): a PNG
// of the canvas as it stands, or a WAV of 16-bit samples it sends. A project's values are bounded before use:
// the parts that break a bound are left out, and the project is answered with one diagnostic that names them.
// Console output reaches the host as diagnostics through the prelude.
'use strict';

(() => {
  const kOpaqueBlack = [0, 0, 0, 255];
  const kKinds = ['scene', 'triangle', 'controls', 'video'];
  const outbox = [];
  let project = null;
  let sampleRate = 48000;
  // With live inputs, the host's sixteen live channels (microphones, routed audio) are the engine's inputs.
  let liveInputs = false;
  let engine = null;
  // The canvas the current project asked for, once the GPU answered: { canvas, context, device }.
  let scene = null;
  // Tells a scene still being made for an older project from the current one's.
  let sceneRequest = 0;
  // What the canvas shows: a function that draws it onto a target ({ canvas, context, device, width, height },
  // the project's size in width and height and the target's own in its canvas) as it stands a number of ms
  // after its first frame; null while nothing is ready.
  let painter = null;
  // The frame time of the painter's first frame, or null before it.
  let painterStart = null;
  // The time of the frame being drawn (ms, the player's frame clock).
  let frameTime = 0;
  // The keys of the images the current scene shows, held by the 2D binding until the next project.
  let sceneImages = [];
  // The control surface of a "controls" project, or null.
  let surface = null;
  // The node errors of the current engine already told to the host.
  const toldErrors = new Set();
  // The size of the view the host shows the canvas in, in device pixels, once it told us: the canvas takes it
  // and the picture is scaled to fill it.
  let viewSize = null;
  // The view's size in the units its pointer events use, or null without a view.
  let viewLogical = null;
  // A still picture is drawn and presented only after it changed (a project, a view message, a control), and
  // for the next frames after that (300 ms at 60 a second): a view's buffer pool made afresh may spend its
  // first frames on a check of its route, and the picture must reach it too. Counted in frames, not wall time,
  // so that a host that drives the frames itself gets the same frames however slowly it asks. A live source
  // or a spinning triangle is drawn every frame.
  const kSettleFrames = 18;
  let settleFrames = 0;
  let moving = false;
  function changed() {
    settleFrames = kSettleFrames;
  }

  // Display-list opcodes of the ops the program uses.
  const kConcat = 3;
  const kDrawRect = 8;
  const kDrawRRect = 9;
  const kParagraph = 13;
  const kImage = 14;
  const kGradientRect = 16;
  const kStyledPath = 20;
  const kSamplingLinear = 1;
  const kBlendSrc = 1;
  const kBlendSrcOver = 3;

  // Keys in ascending order with "version" last, as the native side writes its own lines.
  function emit(kind, fields = {}) {
    const event = { kind, ...fields };
    const line = {};
    for (const key of Object.keys(event).sort()) line[key] = event[key];
    line.version = 1;
    outbox.push(JSON.stringify(line));
  }

  function isByte(value) {
    return Number.isInteger(value) && value >= 0 && value <= 255;
  }

  function isColour(value) {
    return Array.isArray(value) && value.length === 4 && value.every(isByte);
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // A project may name its background as [red, green, blue, alpha]; anything else shows opaque black.
  function backgroundOf(current) {
    const colour = isObject(current) ? current.background : undefined;
    return isColour(colour) ? colour : kOpaqueBlack;
  }

  function unitColour(colour, fallback = kOpaqueBlack) {
    return (isColour(colour) ? colour : fallback).map((channel) => channel / 255);
  }

  function numbers(values, count) {
    return Array.isArray(values) && values.length === count && values.every(Number.isFinite);
  }

  function isSide(value) {
    return Number.isInteger(value) && value > 0 && value <= 16384;
  }

  // ---- bounds on a project's values ----

  // Past these a value costs more than its own part: glyphs the font engine cannot scale fail the frame's
  // drawing, and text, paths, controls and corners this large stall the frame that lays them out.
  const kMaxFontSize = 4096;
  const kMaxTextLength = 10000;
  const kMaxPathLength = 100000;
  const kMaxControls = 64;
  const kMaxCorner = 1e6;
  const kMaxSpin = 1000;
  // Distinct node errors told per engine: a node whose message changes every block says enough by then.
  const kMaxToldErrors = 32;

  function isFontSize(value) {
    return value === undefined || (Number.isFinite(value) && value > 0 && value <= kMaxFontSize);
  }

  function isText(value) {
    return typeof value === 'string' && value.length <= kMaxTextLength;
  }

  // What in a project breaks a bound, as phrases of the one diagnostic that answers it; each such part is left
  // out where it is used.
  function boundsProblems(current) {
    const problems = [];
    const { scene: wanted, canvas, audio } = current;
    if (audio !== undefined && !Array.isArray(audio)) problems.push('its audio is not an array of instructions');
    if (canvas !== undefined && (!isObject(canvas) || !isSide(canvas.width) || !isSide(canvas.height))) {
      problems.push('its canvas needs a whole width and height from 1 to 16384');
    }
    if (isObject(wanted)) {
      const { text, path } = wanted;
      if (isObject(text) && !isFontSize(text.size)) {
        problems.push(`its scene's text size is not a number above 0 and at most ${kMaxFontSize}`);
      }
      if (isObject(text) && typeof text.text === 'string' && !isText(text.text)) {
        problems.push(`its scene's text is longer than ${kMaxTextLength} characters`);
      }
      if (isObject(path) && typeof path.data === 'string' && path.data.length > kMaxPathLength) {
        problems.push(`its scene's path is longer than ${kMaxPathLength} characters`);
      }
    }
    if (current.kind === 'controls') {
      if (Array.isArray(current.controls) && current.controls.length > kMaxControls) {
        problems.push(`it has more than ${kMaxControls} controls`);
      }
      if (typeof current.title === 'string' && !isText(current.title)) {
        problems.push(`its title is longer than ${kMaxTextLength} characters`);
      }
    }
    if (current.kind === 'video' && current.source !== undefined && liveSourceOf(current) === null) {
      problems.push(`its source needs a slot below 16 and a kind among ${liveKinds().join(', ')}`);
    }
    if (current.kind === 'triangle' && Array.isArray(current.corners) && !cornersOf(current)) {
      problems.push(`its corners are not six numbers within ${kMaxCorner}`);
    }
    if (current.kind === 'triangle' && current.spin !== undefined && !isSpin(current.spin)) {
      problems.push(`its spin is not a number of turns a second within ${kMaxSpin}`);
    }
    return problems;
  }

  function cornersOf(current) {
    return numbers(current.corners, 6) && current.corners.every((value) => Math.abs(value) <= kMaxCorner)
      ? current.corners : null;
  }

  function isSpin(value) {
    return Number.isFinite(value) && Math.abs(value) <= kMaxSpin;
  }

  function spinOf(current) {
    return isSpin(current.spin) ? current.spin : 0;
  }

  // Standard base64 without line breaks, as the page's btoa writes it; null for anything else.
  function fromBase64(text) {
    if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    const bytes = new Uint8Array((text.length / 4) * 3 - padding);
    let at = 0;
    for (let i = 0; i < text.length; i += 4) {
      const word = [0, 1, 2, 3].reduce((sum, j) => (sum << 6) | Math.max(0, alphabet.indexOf(text[i + j])), 0);
      for (const shift of [16, 8, 0]) if (at < bytes.length) bytes[at++] = (word >> shift) & 255;
    }
    return bytes;
  }

  // ---- audio ----

  // Where the project stands: playing or paused, and the seconds played up to `since` (ms, wall clock).
  let transport = { playing: false, played: 0, since: 0 };

  function position() {
    return transport.played + (transport.playing ? (Date.now() - transport.since) / 1000 : 0);
  }

  // The media controls' commands: "play", "pause", "toggle", "restart" (from the start, playing) and "stop"
  // (paused at the start). Each answers with a "transport" event, as a load does.
  function control(action) {
    const now = Date.now();
    switch (action) {
      case 'play':
        if (!transport.playing && project !== null) transport = { playing: true, played: transport.played, since: now };
        break;
      case 'pause':
        if (transport.playing) transport = { playing: false, played: position(), since: now };
        break;
      case 'toggle':
        control(transport.playing ? 'pause' : 'play');
        return;
      case 'restart':
        if (project === null) break;
        play(project.audio);
        transport = { playing: true, played: 0, since: now };
        break;
      case 'stop':
        transport = { playing: false, played: 0, since: now };
        break;
      default:
        console.warn(`a transport action of ${JSON.stringify(action)} is not understood`);
        return;
    }
    if (engine !== null) engine.setPlaying(transport.playing);
    tellTransport();
  }

  // What the desktop's media controls show: the project's title (else its name), a colour for its artwork
  // (its background), whether it plays and where.
  function tellTransport() {
    const title = typeof project?.title === 'string' ? project.title : typeof project?.name === 'string' ? project.name : '';
    const colour = backgroundOf(project).slice(0, 3).map((byte) => byte.toString(16).padStart(2, '0')).join('');
    emit('transport', { title, artwork: `#${colour}`, playing: transport.playing, seconds: position() });
  }

  // Each project gets a fresh engine for its "audio" instruction batch; a project without one is silent.
  // Answers why the batch does not play, or null. An engine that does not play is disposed at once: the mixer
  // has few slots, and a dropped engine keeps its own until a garbage collection.
  function play(batch) {
    if (engine !== null) {
      engine.dispose();
      engine = null;
    }
    toldErrors.clear();
    if (!Array.isArray(batch)) return null;
    const audio = globalThis.__tavrinAudioNative;
    if (audio === undefined) return 'this player has no audio';
    let next;
    try {
      next = audio.createEngine({
        sampleRate,
        outputChannels: 2,
        inputChannels: liveInputs ? 16 : 0,
        mode: 'realtime',
      });
    } catch (error) {
      return `its audio cannot play: ${error.message}`;
    }
    try {
      const result = next.applyInstructions(batch);
      if (!result.success) {
        next.dispose();
        return `its audio was refused: ${result.message}`;
      }
      next.setPlaying(true);
      engine = next;
      return null;
    } catch (error) {
      next.dispose();
      return `its audio cannot play: ${error.message}`;
    }
  }

  // The engine's events: each distinct node error is told once, as a warning naming the node's kind.
  function drainEngine() {
    for (const { type, event } of engine.drainEvents()) {
      if (type !== 'error' || !isObject(event) || toldErrors.size >= kMaxToldErrors) continue;
      const told = `a node of the project's audio (${event.source}) reports: ${event.message}`;
      if (toldErrors.has(told)) continue;
      toldErrors.add(told);
      console.warn(told);
    }
  }

  // ---- the canvas ----

  // One device and one canvas serve every project, so that a view keeps the frames it already takes.
  let gpu = null;

  function gpuOnce() {
    gpu ??= (async () => {
      const adapter = await navigator.gpu.requestAdapter();
      if (adapter === null) throw new Error('no GPU adapter answered, so the canvas is not drawn');
      // Every canvas the adapter can hold fits the one device the player keeps, whichever project asked first.
      const most = adapter.limits.maxTextureDimension2D;
      const device = await adapter.requestDevice({ requiredLimits: { maxTextureDimension2D: most } });
      const canvas = __tavrinCanvases.create(1, 1);
      const context = canvas.getContext('webgpu');
      context.configure({ device, format: 'rgba8unorm' });
      return { canvas, context, device };
    })().catch((error) => {
      // Asked again by the next project, rather than failing every project after it.
      gpu = null;
      throw error;
    });
    return gpu;
  }

  async function makeScene(request, width, height, current) {
    const { canvas, context, device } = await gpuOnce();
    if (request !== sceneRequest) return;
    const held = device.limits.maxTextureDimension2D;
    if (width > held || height > held) {
      console.warn(`a canvas of ${width} by ${height} is more than the GPU takes (${held} a side), so it is not drawn`);
      return;
    }
    scene = { canvas, context, device, width, height };
    fitToView();
    setPainter(painterOf(current, scene));
    changed();
  }

  // A project without a picture leaves none of the last one's in the view: the canvas that showed it is cleared
  // to black and presented once more. It is no picture of the project's: there is none to export.
  function blankView(request) {
    if (gpu === null) return;
    gpu.then(({ canvas, context, device }) => {
      if (request !== sceneRequest) return;
      scene = { canvas, context, device, width: canvas.width, height: canvas.height, blank: true };
      setPainter((onto) => clear(kOpaqueBlack, onto));
      changed();
    }, () => {});
  }

  // The canvas keeps the project's size without a view, and takes the view's size with one.
  function fitToView() {
    if (scene === null) return;
    scene.canvas.width = viewSize?.width ?? scene.width;
    scene.canvas.height = viewSize?.height ?? scene.height;
  }

  function readView(message) {
    const ratio = Number.isFinite(message.pixelRatio) && message.pixelRatio > 0 ? message.pixelRatio : 1;
    const width = Math.round(message.width * ratio);
    const height = Math.round(message.height * ratio);
    viewSize = isSide(width) && isSide(height) ? { width, height } : null;
    viewLogical = viewSize === null ? null : { width: message.width, height: message.height };
    fitToView();
    surface?.describe();
    changed();
  }

  // A project may ask for a canvas as { "canvas": { "width": w, "height": h } }; one out of bounds is told
  // with the project's other problems.
  function askForScene(current) {
    sceneRequest += 1;
    scene = null;
    setPainter(null);
    surface = null;
    moving = false;
    for (const key of sceneImages) __tavrinSkia.dropImage(key);
    sceneImages = [];
    const wanted = current.canvas;
    if (wanted === undefined || !isObject(wanted) || !isSide(wanted.width) || !isSide(wanted.height)) {
      blankView(sceneRequest);
      return;
    }
    makeScene(sceneRequest, wanted.width, wanted.height, current).catch((error) => {
      console.warn(`the canvas could not be made: ${error.message}`);
    });
  }

  function setPainter(next) {
    painter = next;
    painterStart = null;
  }

  // Milliseconds since the painter's first frame, which the next frame starts when it has not come yet.
  function painterElapsed() {
    painterStart ??= frameTime;
    return frameTime - painterStart;
  }

  function painterOf(current, target) {
    switch (current.kind ?? 'scene') {
      case 'triangle':
        return trianglePainter(current, target);
      case 'controls':
        surface = controlSurface(current, target);
        return (onto) => replayList(surface.list(), onto);
      case 'video':
        moving = true;
        return videoPainter(current, target);
      default: {
        const list = sceneListOf(current, target);
        return list === null ? (onto) => clear(backgroundOf(current), onto) : (onto) => replayList(list, onto);
      }
    }
  }

  // A render pass onto the canvas's current texture that starts from the colour (bytes).
  function clearingPass(encoder, target, colour) {
    const [r, g, b, a] = unitColour(colour);
    return encoder.beginRenderPass({
      colorAttachments: [{
        view: target.context.getCurrentTexture().createView(),
        loadOp: 'clear',
        storeOp: 'store',
        clearValue: { r, g, b, a },
      }],
    });
  }

  function clear(colour, onto) {
    const encoder = onto.device.createCommandEncoder();
    clearingPass(encoder, onto, colour).end();
    onto.device.queue.submit([encoder.finish()]);
  }

  // The list draws the whole frame, background included, onto the target canvas's current texture, scaled
  // from the project's size to the canvas's.
  function replayList({ ops, strings }, onto) {
    const sx = onto.canvas.width / onto.width;
    const sy = onto.canvas.height / onto.height;
    const scaled = sx === 1 && sy === 1 ? ops : [kConcat, 16, sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, ...ops];
    onto.context.getCurrentTexture();
    __tavrinSkia.replay(new Float32Array(scaled), strings, [], onto.canvas);
  }

  // Starts a list whose first op paints the whole canvas: filled, anti-aliased, blend mode Src, so each frame
  // starts afresh.
  function listOver(current, target) {
    const ops = [kDrawRect, 12, 0, 0, target.width, target.height, ...unitColour(backgroundOf(current)),
      0, 0, 1, kBlendSrc];
    const strings = [];
    return { ops, strings, name: (text) => strings.push(text) - 1 };
  }

  function paragraphOf(text, size, colour) {
    return JSON.stringify({ runs: [{ text, fontSize: size, color: colour }] });
  }

  // A scene is { gradient: { from, to, x, y, width, height }, path: { data, colour }, text: { text, x, y, size,
  // colour }, image: { file | data, x, y, width, height } }, each part optional; colours are bytes as the
  // background's and "data" is a PNG, JPEG or WebP in base64. Parts that do not fit are left out.
  function sceneListOf(current, target) {
    const wanted = current.scene;
    const skia = globalThis.__tavrinSkia;
    if (!isObject(wanted) || skia === undefined) return null;
    const list = listOver(current, target);
    const { ops, name } = list;
    const { gradient, path, text, image } = wanted;
    if (isObject(gradient) && numbers([gradient.x, gradient.y, gradient.width, gradient.height], 4)) {
      const { x, y, width, height } = gradient;
      ops.push(kGradientRect, 20, 0, x, y, width, height, x, y, x + width, y, 2,
               0, ...unitColour(gradient.from), 1, ...unitColour(gradient.to));
    }
    if (isObject(path) && typeof path.data === 'string' && path.data.length <= kMaxPathLength) {
      const style = JSON.stringify({ paint: { kind: 'color', color: unitColour(path.colour) } });
      ops.push(kStyledPath, 2, name(path.data), name(style));
    }
    if (isObject(text) && isText(text.text) && isFontSize(text.size) && Number.isFinite(text.x) &&
        Number.isFinite(text.y)) {
      const size = text.size ?? 16;
      ops.push(kParagraph, 4, name(paragraphOf(text.text, size, unitColour(text.colour))), text.x, text.y,
               Math.max(1, target.width - text.x));
    }
    if (isObject(image) && numbers([image.x, image.y, image.width, image.height], 4)) {
      try {
        let key;
        let size;
        if (typeof image.file === 'string') {
          key = image.file;
          size = skia.addImageFile(key, image.file);
        } else {
          const bytes = fromBase64(image.data);
          if (bytes === null) throw new Error('its data is not base64');
          key = `scene-image-${sceneRequest}`;
          size = skia.addImage(key, bytes);
        }
        sceneImages.push(key);
        ops.push(kImage, 11, name(key), 0, 0, size.width, size.height, image.x, image.y, image.width,
                 image.height, kSamplingLinear, 1);
      } catch (error) {
        console.warn(`the scene's image was left out: ${error.message}`);
      }
    }
    return list;
  }

  // One triangle, its corners in clip space, in the project's "colour" over the background. A spinning one
  // turns in the canvas's pixels (so that its shape holds on a canvas that is not square) by an angle the
  // frame's time gives, through a uniform of cos, sin and the canvas's width over its height.
  function trianglePainter(current, target) {
    const [red, green, blue, alpha] = unitColour(current.colour, [255, 255, 255, 255]);
    const corners = cornersOf(current) ?? [0, 0.8, -0.8, -0.8, 0.8, -0.8];
    const spin = spinOf(current);
    if (spin !== 0) moving = true;
    const f = (value) => (Number.isInteger(value) ? `${value}.0` : `${value}`);
    const module = target.device.createShaderModule({
      code: `
        @group(0) @binding(0) var<uniform> turn : vec4f;
        @vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
          var corners = array<vec2f, 3>(vec2f(${f(corners[0])}, ${f(corners[1])}),
                                        vec2f(${f(corners[2])}, ${f(corners[3])}),
                                        vec2f(${f(corners[4])}, ${f(corners[5])}));
          let p = vec2f(corners[i].x * turn.z, corners[i].y);
          let turned = vec2f(turn.x * p.x - turn.y * p.y, turn.y * p.x + turn.x * p.y);
          return vec4f(turned.x / turn.z, turned.y, 0.0, 1.0);
        }
        @fragment fn fs() -> @location(0) vec4f {
          return vec4f(${f(red)}, ${f(green)}, ${f(blue)}, ${f(alpha)});
        }`,
    });
    const pipeline = target.device.createRenderPipeline({
      layout: 'auto',
      vertex: { module, entryPoint: 'vs' },
      fragment: { module, entryPoint: 'fs', targets: [{ format: 'rgba8unorm' }] },
      primitive: { topology: 'triangle-list' },
    });
    const uniform = target.device.createBuffer({ size: 16, usage: 64 | 8 });  // UNIFORM | COPY_DST
    const group = target.device.createBindGroup({
      layout: pipeline.getBindGroupLayout(0), entries: [{ binding: 0, resource: { buffer: uniform } }],
    });
    const turn = new Float32Array(4);
    return (onto, elapsed) => {
      const angle = 2 * Math.PI * spin * (elapsed / 1000);
      turn.set([Math.cos(angle), Math.sin(angle), onto.canvas.width / onto.canvas.height, 0]);
      target.device.queue.writeBuffer(uniform, 0, turn);
      const encoder = target.device.createCommandEncoder();
      const pass = clearingPass(encoder, onto, backgroundOf(current));
      pass.setPipeline(pipeline);
      pass.setBindGroup(0, group);
      pass.draw(3);
      pass.end();
      target.device.queue.submit([encoder.finish()]);
    };
  }

  // ---- a live video source ----

  function liveKinds() {
    return globalThis.__tavrinLiveSources?.kinds ?? [];
  }

  // { slot, kind } from the project's "source" (slot 0 and any kind when it names none), or null.
  function liveSourceOf(current) {
    const wanted = current.source ?? {};
    if (!isObject(wanted)) return null;
    const slot = wanted.slot ?? 0;
    if (!Number.isInteger(slot) || slot < 0 || slot > 15) return null;
    if (wanted.kind !== undefined && !liveKinds().includes(wanted.kind)) return null;
    return { slot, kind: wanted.kind ?? null };
  }

  // Each frame takes the newest picture of the source, if a new one came, into a texture of its size, and
  // draws it as large as the canvas holds with its shape kept. A source that stops leaves the background.
  // What the picture shows is told as a "liveSource" event whenever it changes.
  function videoPainter(current, target) {
    const { device } = target;
    const live = globalThis.__tavrinLiveSources;
    const { slot, kind: only } = liveSourceOf(current) ?? { slot: 0, kind: null };
    const module = device.createShaderModule({
      code: `
        struct Out { @builtin(position) position : vec4f, @location(0) uv : vec2f };
        @vertex fn vs(@builtin(vertex_index) i : u32) -> Out {
          let corner = vec2f(f32(i & 1u), f32(i >> 1u));
          var out : Out;
          out.position = vec4f(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
          out.uv = corner;
          return out;
        }
        @group(0) @binding(0) var picture : texture_2d<f32>;
        @group(0) @binding(1) var pick : sampler;
        @fragment fn fs(in : Out) -> @location(0) vec4f {
          return vec4f(textureSample(picture, pick, in.uv).rgb, 1.0);
        }`,
    });
    const pipeline = device.createRenderPipeline({
      layout: 'auto',
      vertex: { module, entryPoint: 'vs' },
      fragment: { module, entryPoint: 'fs', targets: [{ format: 'rgba8unorm' }] },
      primitive: { topology: 'triangle-strip' },
    });
    const sampler = device.createSampler({ magFilter: 'linear', minFilter: 'linear' });
    let shown = null;  // { kind, texture, group, width, height }
    let told = '';

    function tell(fields) {
      const text = JSON.stringify(fields);
      if (text === told) return;
      told = text;
      emit('liveSource', { slot, ...fields });
    }

    function takeNewest() {
      const rows = live === undefined ? [] : live.states().filter((row) => row.slot === slot &&
        (only === null || row.kind === only));
      if (shown !== null && !rows.some((row) => row.kind === shown.kind)) {
        shown.texture.destroy();
        shown = null;
      }
      for (const row of rows) {
        const frame = live.take(row.kind, slot);
        if (frame === null) continue;
        if (shown === null || shown.kind !== row.kind || shown.width !== frame.width || shown.height !== frame.height) {
          shown?.texture.destroy();
          const texture = device.createTexture({
            size: [frame.width, frame.height], format: 'rgba8unorm', usage: 4 | 2,  // TEXTURE_BINDING | COPY_DST
          });
          const group = device.createBindGroup({
            layout: pipeline.getBindGroupLayout(0),
            entries: [{ binding: 0, resource: texture.createView() }, { binding: 1, resource: sampler }],
          });
          shown = { kind: row.kind, texture, group, width: frame.width, height: frame.height };
        }
        device.queue.writeTexture({ texture: shown.texture }, new Uint8Array(frame.pixels),
                                  { bytesPerRow: frame.width * 4, rowsPerImage: frame.height },
                                  [frame.width, frame.height]);
        break;
      }
      tell(shown === null ? { source: null } : { source: shown.kind, width: shown.width, height: shown.height });
    }

    // Only the view's own frames take pictures from the source; a still shows the one the view shows.
    return (onto) => {
      if (onto === target) takeNewest();
      const encoder = device.createCommandEncoder();
      const pass = clearingPass(encoder, onto, backgroundOf(current));
      if (shown !== null) {
        const { width, height } = onto.canvas;
        const scale = Math.min(width / shown.width, height / shown.height);
        const w = shown.width * scale;
        const h = shown.height * scale;
        pass.setViewport((width - w) / 2, (height - h) / 2, w, h, 0, 1);
        pass.setPipeline(pipeline);
        pass.setBindGroup(0, shown.group);
        pass.draw(4);
      }
      pass.end();
      device.queue.submit([encoder.finish()]);
    };
  }

  // ---- the control surface ----

  // "controls" lists { key, label, role: "button" | "slider", colour, value } in order; a button toggles
  // between its colour and its "on" colour on click, a slider holds a value from 0 to 1 that its increment,
  // decrement and setValue actions change. The layout binding lays them out in a row under a title.
  function controlSurface(current, target) {
    const Yoga = globalThis.__tavrinYoga;
    const controls = (Array.isArray(current.controls) ? current.controls.slice(0, kMaxControls) : []).filter(
      (control) => isObject(control) && typeof control.key === 'string' && isText(control.label) &&
        (control.role === 'button' || control.role === 'slider'));
    const state = new Map(controls.map((control) => [control.key, control.role === 'slider'
      ? Math.min(1, Math.max(0, Number.isFinite(control.value) ? control.value : 0.5))
      : control.on === true]));
    const title = isText(current.title) ? current.title : '';
    // Layout once: a column of the title and a row that shares the width among the controls.
    const root = Yoga.Node.create();
    root.setWidth(target.width);
    root.setHeight(target.height);
    root.setPadding(Yoga.Edge.All, 12);
    root.setFlexDirection(Yoga.FlexDirection.Column);
    const heading = Yoga.Node.create();
    heading.setHeight(title === '' ? 0 : 28);
    root.insertChild(heading, 0);
    const row = Yoga.Node.create();
    row.setFlexDirection(Yoga.FlexDirection.Row);
    row.setFlexGrow(1);
    row.setGap(Yoga.Gutter.All, 12);
    row.setAlignItems(Yoga.Align.Center);
    root.insertChild(row, 1);
    const nodes = controls.map((control, index) => {
      const node = Yoga.Node.create();
      node.setFlexGrow(control.role === 'slider' ? 2 : 1);
      node.setHeight(48);
      row.insertChild(node, index);
      return node;
    });
    root.calculateLayout(target.width, target.height, Yoga.Direction.LTR);
    const rowBox = row.getComputedLayout();
    const boxes = nodes.map((node) => {
      const box = node.getComputedLayout();
      return { x: rowBox.left + box.left, y: rowBox.top + box.top, width: box.width, height: box.height };
    });
    root.freeRecursive();

    function colourOf(control) {
      const on = control.role === 'button' && state.get(control.key);
      return on ? (isColour(control.onColour) ? control.onColour : [60, 200, 90, 255])
                : (isColour(control.colour) ? control.colour : [70, 90, 200, 255]);
    }

    function list() {
      const out = listOver(current, target);
      const { ops, name } = out;
      if (title !== '') {
        ops.push(kParagraph, 4, name(paragraphOf(title, 18, [1, 1, 1, 1])), 12, 12, target.width - 24);
      }
      controls.forEach((control, index) => {
        const { x, y, width, height } = boxes[index];
        const colour = unitColour(colourOf(control));
        if (control.role === 'slider') {
          // The track, then the filled share of it.
          ops.push(kDrawRRect, 20, x, y, width, height, 6, 6, 6, 6, 6, 6, 6, 6, 0.2, 0.2, 0.25, 1, 0, 0, 1,
                   kBlendSrcOver);
          ops.push(kDrawRRect, 20, x, y, width * state.get(control.key), height, 6, 6, 6, 6, 6, 6, 6, 6,
                   ...colour, 0, 0, 1, kBlendSrcOver);
        } else {
          ops.push(kDrawRRect, 20, x, y, width, height, 6, 6, 6, 6, 6, 6, 6, 6, ...colour, 0, 0, 1, kBlendSrcOver);
        }
        ops.push(kParagraph, 4, name(paragraphOf(control.label, 14, [1, 1, 1, 1])), x + 8, y + 14,
                 Math.max(1, width - 16));
      });
      return out;
    }

    // Ids: 1 is the surface, its controls follow in order. The boxes are in the project's units, and the
    // tree's scale is the view's across; a view of another shape stretches the picture, so heights are
    // stretched by what its scale down differs from across.
    function describe() {
      const across = viewLogical === null ? 1 : viewLogical.width / target.width;
      const down = viewLogical === null ? 1 : viewLogical.height / target.height;
      const stretch = down / across;
      const nodesOut = [{
        id: 1, key: 'surface', role: 'pane', label: title, bounds: [0, 0, target.width, target.height * stretch],
        children: controls.map((_, index) => index + 2), actions: [],
      }];
      controls.forEach((control, index) => {
        const { x, y, width, height } = boxes[index];
        const node = { id: index + 2, key: control.key, role: control.role, label: control.label,
          bounds: [x, y * stretch, width, height * stretch], children: [], actions: [] };
        if (control.role === 'slider') {
          node.numericValue = state.get(control.key);
          node.minNumericValue = 0;
          node.maxNumericValue = 1;
          node.actions = ['increment', 'decrement', 'setValue'];
        } else {
          node.toggled = state.get(control.key) ? 'true' : 'false';
          node.actions = ['click'];
        }
        nodesOut.push(node);
      });
      __tavrinAccessibility.update({ root: 1, focus: controls.length > 0 ? 2 : 1, scale: across, nodes: nodesOut });
    }

    // An action from the accessibility tree; answers whether it changed anything.
    function act(action, key, value) {
      const control = controls.find((candidate) => candidate.key === key);
      if (control === undefined) return false;
      if (control.role === 'button' && action === 'click') {
        state.set(key, !state.get(key));
      } else if (control.role === 'slider' && (action === 'increment' || action === 'decrement')) {
        state.set(key, Math.min(1, Math.max(0, state.get(key) + (action === 'increment' ? 0.1 : -0.1))));
      } else if (control.role === 'slider' && action === 'setValue' && Number.isFinite(value)) {
        state.set(key, Math.min(1, Math.max(0, value)));
      } else {
        return false;
      }
      describe();
      emit('control', { key, value: state.get(key) });
      changed();
      return true;
    }

    // A press at a point of the canvas works the control drawn there, as its accessibility action would.
    function press(x, y) {
      const index = boxes.findIndex((box) => x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height);
      if (index < 0) return false;
      const control = controls[index];
      if (control.role === 'button') return act('click', control.key);
      return act('setValue', control.key, (x - boxes[index].x) / boxes[index].width);
    }

    describe();
    return { list, act, press, describe };
  }

  // ---- exports ----

  function exportFailed(id, error) {
    emit('exportFailed', { id, message: error.message ?? String(error) });
  }

  // Reads the canvas's current texture back and writes it as a PNG. The export is abandoned when the host
  // cancelled it meanwhile.
  async function exportPng(id, path) {
    if (scene === null || painter === null || scene.blank) throw new Error('there is no picture to export');
    const { device } = scene;
    painter(scene, painterElapsed());
    const { width, height } = scene.canvas;
    const rowBytes = Math.ceil((width * 4) / 256) * 256;
    const buffer = device.createBuffer({ size: rowBytes * height, usage: 8 | 1 });  // COPY_DST | MAP_READ
    const encoder = device.createCommandEncoder();
    encoder.copyTextureToBuffer({ texture: scene.context.getCurrentTexture() },
                                { buffer, bytesPerRow: rowBytes }, { width, height });
    device.queue.submit([encoder.finish()]);
    await buffer.mapAsync(1);  // READ
    const rows = new Uint8Array(buffer.getMappedRange());
    const pixels = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) pixels.set(rows.subarray(y * rowBytes, y * rowBytes + width * 4), y * width * 4);
    buffer.unmap();
    buffer.destroy();
    if (__tavrinExport.isCancelled(id)) {
      emit('exportCancelled', { id });
      return;
    }
    __tavrinExport.writePng(path, width, height, pixels);
    emit('exported', { id, path });
  }

  // "samples" is base64 of interleaved 16-bit little-endian samples.
  function exportWav(id, path, message) {
    const channels = message.channels;
    const rate = message.sampleRate;
    if (!Number.isInteger(channels) || channels < 1 || channels > 2) throw new Error('a WAV has 1 or 2 channels');
    if (!Number.isInteger(rate) || rate < 1 || rate > 192000) throw new Error('a WAV sample rate is 1 to 192000');
    const samples = fromBase64(message.samples);
    if (samples === null || samples.length % (2 * channels) !== 0) throw new Error('the samples are not whole frames');
    const header = new DataView(new ArrayBuffer(44));
    const text = (at, word) => [...word].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    header.setUint32(4, 36 + samples.length, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    header.setUint32(16, 16, true);
    header.setUint16(20, 1, true);  // PCM
    header.setUint16(22, channels, true);
    header.setUint32(24, rate, true);
    header.setUint32(28, rate * channels * 2, true);
    header.setUint16(32, channels * 2, true);
    header.setUint16(34, 16, true);
    text(36, 'data');
    header.setUint32(40, samples.length, true);
    const handle = __tavrinExport.openFile(path);
    try {
      __tavrinExport.write(handle, new Uint8Array(header.buffer));
      __tavrinExport.write(handle, samples);
    } catch (error) {
      __tavrinExport.abandon(handle);
      throw error;
    }
    if (__tavrinExport.isCancelled(id)) {
      __tavrinExport.abandon(handle);
      emit('exportCancelled', { id });
      return;
    }
    __tavrinExport.close(handle);
    emit('exported', { id, path });
  }

  // { kind: "export", format: "png" | "wav", id, path, ... }; the outcome is an "exported", "exportCancelled"
  // or "exportFailed" event with the id.
  function exportOf(message) {
    const id = typeof message.id === 'string' ? message.id : '';
    try {
      if (typeof message.path !== 'string') throw new Error('an export needs the path the host gave');
      if (message.format === 'png') {
        exportPng(id, message.path).catch((error) => exportFailed(id, error));
      } else if (message.format === 'wav') {
        exportWav(id, message.path, message);
      } else {
        throw new Error(`the player exports png or wav, not ${JSON.stringify(message.format)}`);
      }
    } catch (error) {
      exportFailed(id, error);
    }
  }

  // ---- messages ----

  function load(next) {
    if (!isObject(next)) {
      console.warn('a project must be a JSON object');
      return;
    }
    if (next.kind !== undefined && !kKinds.includes(next.kind)) {
      console.warn(`a project of kind ${JSON.stringify(next.kind)} is not known: it is one of ${kKinds.join(', ')}`);
      return;
    }
    project = next;
    const problems = boundsProblems(next);
    const refused = play(next.audio);
    if (refused !== null) problems.push(refused);
    emit('projectLoaded', { name: typeof next.name === 'string' ? next.name : '' });
    transport = { playing: true, played: 0, since: Date.now() };
    tellTransport();
    askForScene(next);
    if (problems.length > 0) console.warn(`the project plays without what it could not use: ${problems.join('; ')}`);
  }

  function input(event) {
    if (!isObject(event)) return;
    // Keys go back to the host untaken, so that Escape still ends a performance.
    if (event.type === 'key' && Number.isInteger(event.id)) {
      emit('keyResult', { id: event.id, taken: false });
    } else if (event.type === 'accessibility' && surface !== null) {
      surface.act(event.action, event.key, event.value);
    } else if (event.type === 'pointer' && event.phase === 'down' && surface !== null &&
               Number.isFinite(event.x) && Number.isFinite(event.y)) {
      // The surface is laid out in the project's canvas size; the view may show it at another.
      const across = viewLogical ?? scene;
      surface.press(event.x * scene.width / across.width, event.y * scene.height / across.height);
    }
  }

  function receive(message) {
    switch (message.kind) {
      case 'project':
        load(message.project);
        break;
      case 'state':
        if (message.action === 'load') load(message.state);
        break;
      case 'export':
        exportOf(message);
        break;
      case 'midi':
      case 'hostTransport':
        // The project's audio plays on its own clock.
        break;
      case 'view':
        readView(message);
        break;
      case 'input':
        input(message.event);
        break;
      case 'transport':
        control(message.action);
        break;
      default:
        console.warn(`a message of kind ${JSON.stringify(message.kind)} is not understood`);
    }
  }

  globalThis.__tavrinPlayer = {
    start(options) {
      if (Number.isFinite(options.sampleRate) && options.sampleRate > 0) sampleRate = options.sampleRate;
      liveInputs = Boolean(options.liveInputs);
      emit('ready', { liveInputs: Boolean(options.liveInputs), sampleRate: Number(options.sampleRate) });
    },

    // A frame shows the project as it stands at the frame's time, drawn again only while it moves or has
    // just changed.
    frame(time) {
      if (Number.isFinite(time)) frameTime = time;
      if (engine !== null) drainEngine();
      if (scene === null || painter === null) return;
      if (!moving) {
        if (settleFrames === 0) return;
        settleFrames -= 1;
      }
      try {
        painter(scene, painterElapsed());
      } catch (error) {
        console.warn(`the canvas could not be drawn: ${error.message}`);
        painter = null;
        return;
      }
      __tavrinCanvases.present(scene.canvas);
    },

    post(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (error) {
        console.warn(`a message that is not JSON was dropped: ${error.message}`);
        return;
      }
      if (message === null || typeof message !== 'object') {
        console.warn('a message must be a JSON object');
        return;
      }
      receive(message);
    },

    drain() {
      if (outbox.length === 0) return undefined;
      return outbox.splice(0).join('\n');
    },

    // Every message is handled when it arrives, so nothing is left to catch up on.
    settle() {},

    saveState() {
      return project === null ? 'null' : JSON.stringify(project);
    },

    // The picture as the view would show it at that size, `timeMs` after the project's first frame, drawn by
    // the view's own painter onto a canvas of its own. Without a picture (no canvas asked for, or none made
    // yet) the still is the project's background.
    renderOffscreen({ width, height, timeMs }) {
      return new Promise((resolve) => {
        if (scene === null || painter === null || scene.blank) {
          const pixels = new ArrayBuffer(width * height * 4);
          const colour = backgroundOf(project);
          const bytes = new Uint8Array(pixels);
          for (let i = 0; i < bytes.length; i += 4) bytes.set(colour, i);
          resolve({ pixels });
          return;
        }
        const { device } = scene;
        const held = device.limits.maxTextureDimension2D;
        if (width > held || height > held) {
          throw new Error(`a still of ${width} by ${height} is more than the GPU takes (${held} a side)`);
        }
        const canvas = __tavrinCanvases.create(width, height);
        const context = canvas.getContext('webgpu');
        context.configure({ device, format: 'rgba8unorm' });
        painter({ canvas, context, device, width: scene.width, height: scene.height }, timeMs);
        resolve({ pixels: __tavrinCanvases.read(canvas) });
      });
    },
  };
})();
