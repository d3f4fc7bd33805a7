// The NDI panel: the runtime's status in words, the NDI sources on the network opened straight into a
// live-source slot of the player (where a project of kind "video" draws them), each with its state, and the
// player's picture published over NDI under a name. Everything is read again whenever the NDI switch
// (network.js) turns: turning it off ends what NDI had open.
import { Channel, invoke } from '../ipc.js';
import { NO_LIVE_PICTURE, liveSourceItem, showLivePicture } from './picture.js';
import { refill } from './select.js';
import { onSwitch } from './switches.js';
import { count, describe, ndiInWords } from './text.js';

// The shell answers a bare state word, or that ndi is unavailable and why, where NDI cannot be used; other
// refusals are its own sentences.
const inWords = (error) => ndiInWords(describe(error));
// The player's publications are fitted into this side and sent at this rate.
const PUBLISH_SIDE = 960;
const PUBLISH_RATE = 30;
const STATE_EVERY_MS = 500;

const MARKUP = `
  <h2>NDI</h2>
  <p>Runtime: <span id="ndi-status" role="status">unknown</span></p>
  <p>Pictures from NDI: <span id="ndi-video-kind" role="status">not read yet</span>; sending: <span id="ndi-send-target" role="status">not read yet</span></p>
  <div><label>NDI source <select id="ndi-source"></select></label>
    into slot <input id="ndi-slot" type="number" min="0" max="15" value="0" size="3" aria-label="NDI: the player's slot to open into">
    <button id="ndi-open" aria-label="Open the NDI source">Open</button><button id="ndi-refresh" aria-label="Refresh the NDI sources">Refresh</button></div>
  <p class="status" id="ndi-state">nothing open</p>
  <ul id="ndi-list"></ul>
  <p>The player's picture: <span id="ndi-picture" role="status">${NO_LIVE_PICTURE}</span></p>
  <div><label>Publish the player's picture as <input id="ndi-publish-name" value="Tavrin" size="24" aria-label="NDI: the name to publish the player's picture under"></label>
    <button id="ndi-publish" aria-label="Publish the player's picture over NDI">Publish</button><button id="ndi-unpublish" aria-label="Stop publishing the player's picture over NDI">Stop</button></div>
  <p class="status" id="ndi-publish-state">not publishing</p>
  <div><label>Discovery server <input id="ndi-server" size="20" placeholder="none: look on the local network" aria-label="NDI: discovery server (host or host:port), empty for none"></label>
    <label>Groups <input id="ndi-groups" size="16" placeholder="public" aria-label="NDI: groups, separated by commas"></label>
    <button id="ndi-configure" aria-label="Apply the NDI discovery settings">Apply</button></div>
  <p class="status" id="ndi-configure-state" role="status">the NDI default: no discovery server, every group</p>`;

export function mountNdi(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  // Open sources by connection: { name, slot, item, ended, frames, pageFrames }.
  const open = new Map();
  // Why the list is empty, when the last listing failed or found nothing.
  let listProblem = 'the sources are not listed yet: press Refresh';
  // The publication that carries the player's picture: { connection, name, timer }.
  let publication = null;

  async function showStatus() {
    try {
      const status = await invoke('ndi_status');
      $('ndi-status').textContent = status.state === 'ready' ? `ready (${status.version})` : ndiInWords(status.state);
    } catch (error) {
      $('ndi-status').textContent = `unknown: ${describe(error)}`;
    }
  }

  async function showKinds() {
    try {
      const { kinds, targets } = await invoke('frames_kinds');
      const kind = kinds.find((entry) => entry.name === 'ndi');
      const target = targets.find((entry) => entry.name === 'ndi');
      $('ndi-video-kind').textContent = !kind
        ? 'sound only (the player\'s in-window preview was off when the application started)'
        : kind.supported ? 'available' : ndiInWords(kind.reason);
      $('ndi-send-target').textContent = !target ? 'not registered'
        : target.supported ? 'available' : ndiInWords(target.reason);
    } catch (error) {
      for (const id of ['ndi-video-kind', 'ndi-send-target']) $(id).textContent = `unknown: ${describe(error)}`;
    }
  }

  async function refresh() {
    let sources = [];
    try {
      sources = await invoke('ndi_sources');
      listProblem = sources.length === 0 ? 'no NDI source is on the network' : null;
    } catch (error) {
      listProblem = `could not list the sources: ${inWords(error)}`;
    }
    // A choice made while the list was read is kept.
    refill($('ndi-source'), sources.map((source) => new Option(source.label, source.id)));
    if (open.size === 0) $('ndi-state').textContent = listProblem ?? `${sources.length} listed; nothing open`;
    await Promise.all([showStatus(), showKinds()]);
  }

  function showItem(source) {
    const words = source.item.querySelector('.ndi-item-state');
    if (source.ended) words.textContent = 'ended by itself: the NDI source was lost';
    else if (source.pageFrames > 0) words.textContent = `open; ${count(source.pageFrames, 'frame')} came to the page: no player took them`;
  }

  async function openSource() {
    const name = $('ndi-source').value;
    if (name === '') {
      $('ndi-state').textContent = `could not open: ${listProblem ?? 'no source is chosen'}`;
      return;
    }
    const slot = Number($('ndi-slot').value);
    if (!Number.isInteger(slot) || slot < 0) {
      $('ndi-state').textContent = 'a slot is a whole number from 0 to 15';
      return;
    }
    let source = null;
    let endedEarly = false;
    const ended = new Channel(() => {
      if (!source) {
        endedEarly = true;
        return;
      }
      source.ended = true;
      showItem(source);
    });
    // Frames reach the page only when no player takes them; each is let go so that the next may come.
    let connection = null;
    const frames = new Channel(() => {
      if (!source) return;
      source.pageFrames++;
      showItem(source);
      invoke('frames_ack', { connection: source.connection }).catch(() => {});
    });
    $('ndi-state').textContent = `opening ${name}…`;
    try {
      ({ connection } = await invoke('frames_open', {
        kind: 'ndi', id: name, width: 640, height: 480, framesPerSecond: 30,
        player: { kind: 'ndi', slot }, ended, channel: frames,
      }));
    } catch (error) {
      ended.close();
      frames.close();
      $('ndi-state').textContent = `could not open ${name}: ${inWords(error)}`;
      return;
    }
    source = { connection, name, slot, ended: endedEarly, pageFrames: 0, channels: [ended, frames] };
    source.item = liveSourceItem('ndi', connection, source.name, source.slot, () => closeSource(connection));
    open.set(connection, source);
    $('ndi-list').append(source.item);
    showItem(source);
    $('ndi-state').textContent = `opened ${name} into slot ${slot} (connection ${connection})`;
  }

  async function closeSource(connection) {
    const source = open.get(connection);
    if (!source) return;
    try {
      await invoke('frames_close', { connection });
    } catch (error) {
      source.item.querySelector('.ndi-item-state').textContent = `closing failed: ${describe(error)}`;
      return;
    }
    open.delete(connection);
    for (const channel of source.channels) channel.close();
    source.item.remove();
    $('ndi-state').textContent = `closed ${source.name}` + (open.size === 0 ? '; nothing open' : '');
  }

  function stateInWords(state) {
    const receivers = state.receivers === null ? 'receivers not counted yet'
      : `${state.receivers} receiver${state.receivers === 1 ? '' : 's'}`;
    const tally = state.tally === null ? '' : state.tally.program ? ', on program' : state.tally.preview ? ', on preview' : '';
    return `${state.frames} frames sent, ${receivers}${tally}`;
  }

  async function showPublication() {
    const current = publication;
    if (!current) return;
    let state;
    try {
      state = await invoke('frames_publish_state', { connection: current.connection });
    } catch (error) {
      state = undefined;
      $('ndi-publish-state').textContent = `publishing as "${current.name}": its state could not be read: ${describe(error)}`;
    }
    if (publication !== current || state === undefined) return;
    if (state === null) {
      // The sender ended without being asked (NDI turned off, say); the hub still holds it until stopped.
      clearInterval(current.timer);
      $('ndi-publish-state').textContent = `the NDI sender "${current.name}" has stopped; press Stop to let it go`;
      current.stopped = true;
      return;
    }
    $('ndi-publish-state').textContent = `publishing as "${current.name}" (connection ${current.connection}): ${stateInWords(state)}`;
  }

  async function publish() {
    if (publication) {
      $('ndi-publish-state').textContent = `already publishing as "${publication.name}": press Stop first`;
      return;
    }
    const name = $('ndi-publish-name').value;
    $('ndi-publish-state').textContent = `starting "${name}"…`;
    let connection;
    try {
      connection = await invoke('frames_publish_start', {
        target: 'ndi', name, width: PUBLISH_SIDE, height: PUBLISH_SIDE, framesPerSecond: PUBLISH_RATE,
      });
    } catch (error) {
      $('ndi-publish-state').textContent = `could not publish as "${name}": ${inWords(error)}`;
      return;
    }
    try {
      await invoke('frames_player_publish', { target: 'ndi', framesPerSecond: PUBLISH_RATE, maxSide: PUBLISH_SIDE });
    } catch (error) {
      // Nothing would feed it: the sender is let go again.
      await invoke('frames_publish_stop', { connection }).catch(() => {});
      $('ndi-publish-state').textContent = `could not publish the player's picture as "${name}": ${inWords(error)}`;
      return;
    }
    publication = { connection, name, stopped: false };
    publication.timer = setInterval(showPublication, STATE_EVERY_MS);
    $('ndi-publish-state').textContent = `publishing as "${name}" (connection ${connection})`;
    showPublication();
  }

  async function unpublish() {
    const current = publication;
    if (!current) {
      $('ndi-publish-state').textContent = 'not publishing: nothing to stop';
      return;
    }
    clearInterval(current.timer);
    publication = null;
    let last = null;
    try {
      await invoke('frames_player_unpublish', { connection: current.connection });
      last = await invoke('frames_publish_stop', { connection: current.connection });
    } catch (error) {
      $('ndi-publish-state').textContent = `stopping "${current.name}" failed: ${describe(error)}`;
      return;
    }
    $('ndi-publish-state').textContent = `stopped publishing "${current.name}"` + (last ? ` after ${last.frames} frames` : '');
  }

  showLivePicture($('ndi-picture'));
  onSwitch('ndi', () => {
    refresh();
    showPublication();
  });
  $('ndi-configure').onclick = async () => {
    const server = $('ndi-server').value.trim();
    const groups = $('ndi-groups').value.split(',').map((group) => group.trim()).filter(Boolean);
    try {
      await invoke('ndi_configure', { discoveryServer: server === '' ? null : server, groups });
      $('ndi-configure-state').textContent = `NDI looks for sources ${server ? `through ${server}` : 'on the local network'}` +
        ` in ${groups.length === 0 ? 'every group' : `the groups ${groups.join(', ')}`}`;
    } catch (error) {
      $('ndi-configure-state').textContent = `not applied: ${describe(error)}`;
    }
  };
  $('ndi-open').onclick = openSource;
  $('ndi-refresh').onclick = refresh;
  $('ndi-publish').onclick = publish;
  $('ndi-unpublish').onclick = unpublish;
  showStatus();
  showKinds();
}
