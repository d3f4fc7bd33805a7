// The capture panel: cameras and the screen (chosen in the desktop's own picker) opened straight into a
// live-source slot of the player, where a project of kind "video" draws them; each open source with its state,
// and how the player's picture stands.
import { Channel, invoke } from '../ipc.js';
import { NO_LIVE_PICTURE, liveSourceItem, showLivePicture } from './picture.js';
import { refill } from './select.js';
import { describe } from './text.js';

const KINDS = ['camera', 'screen'];
// The test pattern a self-test lists among the cameras.
const SELF_TEST_CAMERA = 'selfTest';
// What an availability reason means here; the others are shown as they are.
const REASONS = { missing: 'not available: PipeWire could not be loaded' };
// The screen kind is there when PipeWire loads; whether the desktop shares a screen is known only once asked.
const SCREEN_AVAILABLE = 'asks the desktop when you open it';
// A refusal that means no screen-cast portal answers on the session bus.
const NO_PORTAL = /org\.freedesktop\.portal\.(ScreenCast|Desktop)|ServiceUnknown|not provided by any \.service/;
// The source sends a boolean when it ends by itself: true from a camera whose capture stopped, false from a
// screen share that ended.
const ENDED = { true: 'ended by itself: the camera stopped', false: 'ended by itself: the share was ended' };

const MARKUP = `
  <h2>Capture</h2>
  <p id="cap-kinds">Cameras: <span id="cap-camera-kind">not read yet</span>; screen capture: <span id="cap-screen-kind">not read yet</span></p>
  <div><label>Capture source <select id="cap-source"></select></label>
    into slot <input id="cap-slot" type="number" min="0" max="15" value="0" size="3" aria-label="Capture: the player's slot to open into">
    <button id="cap-open" aria-label="Open the capture source">Open</button><button id="cap-refresh" aria-label="Refresh the capture sources">Refresh</button></div>
  <p class="status" id="cap-state" role="status">nothing open</p>
  <details class="status"><summary>What the system said</summary><code id="cap-detail">nothing yet</code></details>
  <ul id="cap-list"></ul>
  <p>The player's picture: <span id="cap-picture">${NO_LIVE_PICTURE}</span></p>`;

export function mountCapture(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  // Open sources by connection: { kind, id, slot, label, item, channel }.
  const open = new Map();

  // The camera kind is always there, so the cameras are worded from what the listing found; the screen
  // from the kind, since the person picks it in the desktop's dialog. `cameras` is the camera listing: its
  // entries, or its refusal.
  async function showKinds(cameras) {
    try {
      const { kinds } = await invoke('frames_kinds');
      for (const name of KINDS) {
        const entry = kinds.find((kind) => kind.name === name);
        $(`cap-${name}-kind`).textContent = !entry ? 'not registered'
          : !entry.supported ? REASONS[String(entry.reason).toLowerCase()] ?? entry.reason
            : name === 'camera' ? found(cameras) : SCREEN_AVAILABLE;
      }
    } catch (error) {
      for (const name of KINDS) $(`cap-${name}-kind`).textContent = `unknown: ${describe(error)}`;
    }
  }

  function found(cameras) {
    if (!Array.isArray(cameras)) return `not listed: ${describe(cameras.error)}`;
    const real = cameras.filter((device) => device.id !== SELF_TEST_CAMERA).length;
    const pattern = real < cameras.length ? '; the self-test pattern is listed' : '';
    return real === 0 ? `none found${pattern}` : `${real} found${pattern}`;
  }

  // The list holds each device the kinds name, then the two choices the shell makes itself: the first camera
  // and the screen or window the person picks in the desktop's dialog.
  async function refresh() {
    const options = [];
    const problems = [];
    let cameras = [];
    for (const kind of KINDS) {
      try {
        const devices = await invoke('capture_devices', { kind });
        if (kind === 'camera') cameras = devices;
        for (const device of devices) {
          options.push(new Option(`${kind}: ${device.label}`, JSON.stringify({ kind, id: device.id })));
        }
      } catch (error) {
        if (kind === 'camera') cameras = { error };
        problems.push(`${kind}: ${describe(error)}`);
      }
    }
    // The shell's first camera is offered only when there is one to take.
    if (Array.isArray(cameras) && cameras.some((device) => device.id !== SELF_TEST_CAMERA)) {
      options.push(new Option('camera: the first one found', JSON.stringify({ kind: 'camera', id: null })));
    }
    options.push(new Option('screen: picked in the desktop\'s dialog', JSON.stringify({ kind: 'screen', id: null })));
    // A choice made while the kinds answered is kept.
    refill($('cap-source'), options);
    if (problems.length > 0 && open.size === 0) $('cap-state').textContent = problems.join('; ');
    await showKinds(cameras);
  }

  async function openSource() {
    if ($('cap-source').value === '') {
      $('cap-state').textContent = 'the sources are not listed yet: press Refresh';
      return;
    }
    const { kind, id } = JSON.parse($('cap-source').value);
    const slot = Number($('cap-slot').value);
    if (!Number.isInteger(slot) || slot < 0) {
      $('cap-state').textContent = 'a slot is a whole number from 0 to 15';
      return;
    }
    const label = `${kind} ${id ?? (kind === 'screen' ? '(picked)' : '(first)')}`;
    let connection = null;
    let endedEarly = null;
    const ended = new Channel((value) => {
      const source = open.get(connection);
      if (!source) {
        endedEarly = value;
        return;
      }
      source.item.querySelector('.cap-item-state').textContent = ENDED[value] ?? `ended: ${describe(value)}`;
      source.ended = true;
    });
    $('cap-state').textContent = kind === 'screen' && id === null
      ? `opening ${label}: waiting for the desktop's dialog…` : `opening ${label}…`;
    try {
      connection = await invoke('capture_open', { kind, slot, id, width: 640, height: 480, ended });
    } catch (error) {
      ended.close();
      const said = describe(error);
      $('cap-detail').textContent = said;
      $('cap-state').textContent = kind === 'screen' && NO_PORTAL.test(said)
        ? `could not open ${label}: this desktop offers no screen sharing (no screen-cast portal answers)`
        : `could not open ${label}: ${said}`;
      return;
    }
    const source = { kind, id, slot, label, channel: ended, ended: false };
    source.item = liveSourceItem('cap', connection, source.label, source.slot, () => closeSource(connection));
    open.set(connection, source);
    $('cap-list').append(source.item);
    $('cap-state').textContent = `opened ${label} into slot ${slot} (connection ${connection})`;
    if (endedEarly !== null) ended.onmessage(endedEarly);
  }

  async function closeSource(connection) {
    const source = open.get(connection);
    if (!source) return;
    try {
      await invoke('capture_close', { connection });
    } catch (error) {
      source.item.querySelector('.cap-item-state').textContent = `closing failed: ${describe(error)}`;
      return;
    }
    open.delete(connection);
    source.channel.close();
    source.item.remove();
    $('cap-state').textContent = `closed ${source.label}` + (open.size === 0 ? '; nothing open' : '');
  }

  showLivePicture($('cap-picture'));

  $('cap-open').onclick = openSource;
  $('cap-refresh').onclick = refresh;
  refresh();
}
