// Pictures into the player: the frame sources of a kind listed, a chosen picture fed into one of the
// player's live-source slots as if that kind's source sent it (a project of kind "video" draws it), what
// feeds the player counted, and a slot's feed stopped.
import { invoke } from '../ipc.js';
import { refill } from './select.js';
import { count, describe, ndiInWords } from './text.js';

// The kinds the player's slots take, by their names; the list offers those this build registers.
const KINDS = { camera: 'camera', screen: 'screen', ndi: 'NDI', spout: 'Spout', syphon: 'Syphon' };
const nameOf = (kind) => KINDS[kind] ?? kind;
// The player takes frames of at most this side.
const MOST_SIDE = 960;

const MARKUP = `
  <h2>Pictures into the player</h2>
  <div><label>Kind <select id="feed-kind" aria-label="Pictures into the player: kind of source"></select></label>
    <button id="feed-sources" aria-label="List the frame sources of the kind">List sources</button></div>
  <p class="status" id="feed-sources-state" role="status">not listed yet</p>
  <div><label>Picture <select id="feed-picture" aria-label="Picture to feed into the player">
      <option value="bars">colour bars</option><option value="red">plain red</option><option value="file">an image file…</option>
    </select></label>
    <input id="feed-file" type="file" accept="image/*" aria-label="Image file to feed into the player" hidden>
    into slot <input id="feed-slot" type="number" min="0" max="15" value="0" size="3" aria-label="Pictures into the player: the player's slot">
    <button id="feed-push" aria-label="Feed the picture into the player's slot">Feed</button>
    <button id="feed-stop" aria-label="Stop feeding the player's slot">Stop</button></div>
  <p class="status" id="feed-state" role="status">nothing fed</p>
  <div><button id="feed-paths" aria-label="Count what feeds the player">What feeds the player</button></div>
  <p class="status" id="feed-paths-state" role="status">not counted yet</p>`;

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];

function painted(width, height, colourAt) {
  const pixels = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colourAt(x, y);
      pixels.set([r, g, b, 255], (y * width + x) * 4);
    }
  }
  return { width, height, pixels };
}

// An image file's pixels, fitted inside the side the player takes.
async function fromFile(file) {
  const bitmap = await createImageBitmap(file);
  const scale = Math.min(1, MOST_SIDE / Math.max(bitmap.width, bitmap.height));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0, width, height);
  return { width, height, pixels: new Uint8Array(context.getImageData(0, 0, width, height).data.buffer) };
}

// The shell's frame: "TVFR", version 1, RGBA8, two reserved bytes, the size twice, frame number and
// connection (unused here), all little-endian; then the pixels.
function frameBytes({ width, height, pixels }) {
  const bytes = new Uint8Array(32 + pixels.length);
  bytes.set([0x54, 0x56, 0x46, 0x52, 1, 0, 0, 0]);
  const view = new DataView(bytes.buffer);
  for (const [at, value] of [[8, width], [12, height], [16, width], [20, height], [24, 0], [28, 0]]) view.setUint32(at, value, true);
  bytes.set(pixels, 32);
  return bytes;
}

export function mountFeed(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  fillKinds();

  async function picture() {
    switch ($('feed-picture').value) {
      case 'red': return { picture: painted(320, 180, () => [255, 0, 0]), name: 'plain red' };
      case 'file': {
        const file = $('feed-file').files[0];
        if (!file) return { problem: 'choose an image file first' };
        return { picture: await fromFile(file), name: file.name };
      }
      default: return { picture: painted(320, 180, (x) => BARS[Math.floor((x * BARS.length) / 320)]), name: 'colour bars' };
    }
  }

  function slot() {
    const value = Number($('feed-slot').value);
    return Number.isInteger(value) && value >= 0 && value <= 15 ? value : null;
  }

  $('feed-picture').onchange = () => {
    $('feed-file').hidden = $('feed-picture').value !== 'file';
  };

  // The registered kinds, each with its availability, asked anew whenever they are listed.
  async function readKinds() {
    try {
      const { kinds } = await invoke('frames_kinds');
      return kinds;
    } catch (error) {
      $('feed-sources-state').textContent = `the kinds could not be read: ${describe(error)}`;
      return null;
    }
  }

  async function fillKinds() {
    const kinds = await readKinds();
    if (kinds === null) return;
    refill($('feed-kind'), kinds.map(({ name }) => new Option(nameOf(name), name)));
  }

  // A kind that cannot be used here says why, rather than that it found no sources.
  $('feed-sources').onclick = async () => {
    const kind = $('feed-kind').value;
    const entry = (await readKinds())?.find(({ name }) => name === kind);
    if (entry && !entry.supported) {
      const why = kind === 'ndi' ? ndiInWords(entry.reason) : `unavailable (${entry.reason})`;
      $('feed-sources-state').textContent = `${nameOf(kind)}: no sources can be listed: ${why}`;
      return;
    }
    try {
      const sources = await invoke('frames_sources', { kind });
      $('feed-sources-state').textContent = sources.length === 0 ? `${nameOf(kind)}: no sources found`
        : `${nameOf(kind)}: ${sources.map((source) => source.label ?? source.id).join(', ')}`;
    } catch (error) {
      $('feed-sources-state').textContent = `${nameOf(kind)} sources could not be listed: ${describe(error)}`;
    }
  };

  $('feed-push').onclick = async () => {
    const kind = $('feed-kind').value;
    const into = slot();
    if (into === null) {
      $('feed-state').textContent = 'a slot is a whole number from 0 to 15';
      return;
    }
    let chosen;
    try {
      chosen = await picture();
    } catch (error) {
      $('feed-state').textContent = `the image could not be read: ${describe(error?.message ?? error)}`;
      return;
    }
    if (chosen.problem) {
      $('feed-state').textContent = chosen.problem;
      return;
    }
    const { width, height } = chosen.picture;
    try {
      const taken = await invoke('frames_player_push', frameBytes(chosen.picture),
        { headers: { 'x-frames-kind': kind, 'x-frames-slot': String(into) } });
      $('feed-state').textContent = taken
        ? `fed ${chosen.name} (${width} × ${height}) into slot ${into} as a ${nameOf(kind)} picture`
        : `the player did not take ${chosen.name}: it is not running`;
    } catch (error) {
      $('feed-state').textContent = `${chosen.name} could not be fed: ${describe(error)}`;
    }
  };

  $('feed-stop').onclick = async () => {
    const kind = $('feed-kind').value;
    const into = slot();
    if (into === null) {
      $('feed-state').textContent = 'a slot is a whole number from 0 to 15';
      return;
    }
    try {
      await invoke('frames_player_stop', { kind, slot: into });
      $('feed-state').textContent = `slot ${into} no longer takes ${nameOf(kind)} pictures`;
    } catch (error) {
      $('feed-state').textContent = `slot ${into} could not be stopped: ${describe(error)}`;
    }
  };

  $('feed-paths').onclick = async () => {
    try {
      const paths = await invoke('frames_player_paths');
      const fed = Object.entries(KINDS).filter(([kind]) => paths[kind])
        .map(([kind, name]) => `${name}: ${count(paths[kind].cpu, 'frame')} through memory, ${paths[kind].gpu} on the GPU`);
      const publishing = paths.publish ? `; publishing: ${paths.publish}` : '; nothing publishes the player\'s picture';
      $('feed-paths-state').textContent = `${fed.join('; ')}${publishing}`;
    } catch (error) {
      $('feed-paths-state').textContent = `could not be counted: ${describe(error)}`;
    }
  };
}
