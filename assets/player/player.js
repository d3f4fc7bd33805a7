// The player program: keeps the project the host sends, answers with event lines, saves and restores the
// project as its state and renders it off screen as a flat colour. A project that asks for a canvas gets one
// on the GPU, cleared to its background and presented every frame; a project with a "scene" has it drawn
// over that background through the 2D binding. Its "audio" batch plays on one realtime engine. Console output
// reaches the host as diagnostics through the prelude.
'use strict';

(() => {
  const kOpaqueBlack = [0, 0, 0, 255];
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
  // The display list of the project's 2D scene, made once per project: { list, strings }, or null.
  let sceneList = null;
  // The key of the image the current scene shows, held by the 2D binding until the next project.
  let sceneImage = null;

  // Display-list opcodes of the ops the scene uses.
  const kDrawRect = 8;
  const kParagraph = 13;
  const kImage = 14;
  const kStyledPath = 20;
  const kSamplingLinear = 1;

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

  // A project may name its background as [red, green, blue, alpha]; anything else shows opaque black.
  function backgroundOf(current) {
    const colour = current !== null && typeof current === 'object' ? current.background : undefined;
    return Array.isArray(colour) && colour.length === 4 && colour.every(isByte) ? colour : kOpaqueBlack;
  }

  // Each project gets a fresh engine for its "audio" instruction batch; a project without one is silent.
  function play(batch) {
    if (engine !== null) {
      engine.dispose();
      engine = null;
    }
    if (batch === undefined) return;
    const audio = globalThis.__tavrinAudioNative;
    if (audio === undefined) {
      console.warn('this player has no audio');
      return;
    }
    try {
      const next = audio.createEngine({
        sampleRate,
        outputChannels: 2,
        inputChannels: liveInputs ? 16 : 0,
        mode: 'realtime',
      });
      const result = next.applyInstructions(batch);
      if (!result.success) {
        next.dispose();
        console.warn(`the project's audio was refused: ${result.message}`);
        return;
      }
      next.setPlaying(true);
      engine = next;
    } catch (error) {
      console.warn(`the project's audio cannot play: ${error.message}`);
    }
  }

  function isSide(value) {
    return Number.isInteger(value) && value > 0 && value <= 16384;
  }

  async function makeScene(request, width, height) {
    const adapter = await navigator.gpu.requestAdapter();
    if (adapter === null) {
      console.warn('no GPU adapter answered, so the canvas is not drawn');
      return;
    }
    const device = await adapter.requestDevice();
    if (request !== sceneRequest) return;
    const canvas = __tavrinCanvases.create(width, height);
    const context = canvas.getContext('webgpu');
    context.configure({ device, format: 'rgba8unorm' });
    scene = { canvas, context, device };
    sceneList = sceneListOf(project, width, height);
  }

  // A project may ask for a canvas as { "canvas": { "width": w, "height": h } }.
  function askForScene(current) {
    sceneRequest += 1;
    scene = null;
    sceneList = null;
    if (sceneImage !== null) {
      __tavrinSkia.dropImage(sceneImage);
      sceneImage = null;
    }
    const wanted = current.canvas;
    if (wanted === undefined) return;
    if (wanted === null || typeof wanted !== 'object' || !isSide(wanted.width) || !isSide(wanted.height)) {
      console.warn('a canvas needs a whole width and height from 1 to 16384');
      return;
    }
    makeScene(sceneRequest, wanted.width, wanted.height).catch((error) => {
      console.warn(`the canvas could not be made: ${error.message}`);
    });
  }

  function unitColour(colour) {
    return Array.isArray(colour) && colour.length === 4 && colour.every(isByte)
      ? colour.map((channel) => channel / 255)
      : [0, 0, 0, 1];
  }

  function numbers(values, count) {
    return Array.isArray(values) && values.length === count && values.every(Number.isFinite);
  }

  // A scene is { path: { data, colour }, text: { text, x, y, size, colour }, image: { file, x, y, width,
  // height } }, each part optional; colours are bytes as the background's. Parts that do not fit are left out.
  function sceneListOf(current, width, height) {
    const wanted = current.scene;
    const skia = globalThis.__tavrinSkia;
    if (wanted === null || typeof wanted !== 'object' || skia === undefined) return null;
    const ops = [kDrawRect, 12, 0, 0, width, height, ...unitColour(backgroundOf(current)),
      0, 0, 1, 1];  // filled, anti-aliased, blend mode Src: each frame starts afresh
    const strings = [];
    const name = (text) => strings.push(text) - 1;
    const { path, text, image } = wanted;
    if (path && typeof path.data === 'string') {
      const style = JSON.stringify({ paint: { kind: 'color', color: unitColour(path.colour) } });
      ops.push(kStyledPath, 2, name(path.data), name(style));
    }
    if (text && typeof text.text === 'string' && Number.isFinite(text.x) && Number.isFinite(text.y)) {
      const size = Number.isFinite(text.size) && text.size > 0 ? text.size : 16;
      const paragraph = JSON.stringify({ runs: [{ text: text.text, fontSize: size, color: unitColour(text.colour) }] });
      ops.push(kParagraph, 4, name(paragraph), text.x, text.y, Math.max(1, width - text.x));
    }
    if (image && typeof image.file === 'string' && numbers([image.x, image.y, image.width, image.height], 4)) {
      try {
        const size = skia.addImageFile(image.file, image.file);
        sceneImage = image.file;
        ops.push(kImage, 11, name(image.file), 0, 0, size.width, size.height, image.x, image.y, image.width,
                 image.height, kSamplingLinear, 1);
      } catch (error) {
        console.warn(`the scene's image was left out: ${error.message}`);
      }
    }
    return { list: new Float32Array(ops), strings };
  }

  function drawScene() {
    if (scene === null) return;
    if (sceneList !== null) {
      // The list draws the whole frame, background included, onto the canvas's current texture.
      scene.context.getCurrentTexture();
      try {
        __tavrinSkia.replay(sceneList.list, sceneList.strings, [], scene.canvas);
      } catch (error) {
        console.warn(`the scene could not be drawn: ${error.message}`);
        sceneList = null;
      }
      __tavrinCanvases.present(scene.canvas);
      return;
    }
    const [red, green, blue, alpha] = backgroundOf(project);
    const encoder = scene.device.createCommandEncoder();
    const pass = encoder.beginRenderPass({
      colorAttachments: [{
        view: scene.context.getCurrentTexture().createView(),
        loadOp: 'clear',
        storeOp: 'store',
        clearValue: { r: red / 255, g: green / 255, b: blue / 255, a: alpha / 255 },
      }],
    });
    pass.end();
    scene.device.queue.submit([encoder.finish()]);
    __tavrinCanvases.present(scene.canvas);
  }

  function load(next) {
    if (next === null || typeof next !== 'object' || Array.isArray(next)) {
      console.warn('a project must be a JSON object');
      return;
    }
    project = next;
    play(next.audio);
    emit('projectLoaded', { name: typeof next.name === 'string' ? next.name : '' });
    askForScene(next);
  }

  function receive(message) {
    switch (message.kind) {
      case 'project':
        load(message.project);
        break;
      case 'state':
        if (message.action === 'load') load(message.state);
        break;
      case 'midi':
      case 'hostTransport':
        // The project's audio plays on its own clock.
        break;
      case 'view':
        // The scene keeps the size its project gives it.
        break;
      case 'input':
        // Keys go back to the host untaken, so that Escape still ends a performance.
        if (message.event && message.event.type === 'key' && Number.isInteger(message.event.id)) {
          emit('keyResult', { id: message.event.id, taken: false });
        }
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

    // Nothing animates yet: a frame shows the project as it stands. The engine's events are not used.
    frame() {
      if (engine !== null) engine.drainEvents();
      drawScene();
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

    renderOffscreen({ width, height }) {
      return new Promise((resolve) => {
        const pixels = new ArrayBuffer(width * height * 4);
        const colour = backgroundOf(project);
        const bytes = new Uint8Array(pixels);
        for (let i = 0; i < bytes.length; i += 4) bytes.set(colour, i);
        resolve({ pixels });
      });
    },
  };
})();
