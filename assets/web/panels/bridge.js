// The audio bridge panel: the shell's audio sources of a kind, each opened to the page (its batches counted
// here) or routed into the player's live inputs; taps the page pushes its own audio into, with what the
// self-test sink totalled; and the web view's media-stream setting as the shell found it.
import { Channel, invoke } from '../ipc.js';
import { describe } from './text.js';

const HEADER_BYTES = 16;
const TAP_FRAMES = 480;
const SAMPLE_RATE = 48000;
const KIND_WORDS = { selfTest: 'the self-test tone', ndiAudio: 'NDI sound' };

const MARKUP = `
  <h2>Audio bridge</h2>
  <p>Media streams in the page: <span id="ab-media" role="status">not read yet</span></p>
  <div><label>Audio bridge kind <select id="ab-kind">
      <option value="selfTest">selfTest (the self-test tone)</option><option value="ndiAudio">ndiAudio (NDI sources)</option>
    </select></label>
    <button id="ab-list" aria-label="List the audio bridge's sources of the kind">List sources</button>
    <label>player inputs from channel <input id="ab-first" type="number" min="0" max="15" value="0" size="3" aria-label="Audio bridge: the player's first live input to route into"></label></div>
  <ul id="ab-sources"></ul>
  <p class="status" id="ab-state">nothing open</p>
  <ul id="ab-open"></ul>
  <div><label>Tap of <select id="ab-tap-channels" aria-label="Audio bridge: channels of the tap"><option value="1">1 channel</option><option value="2" selected>2 channels</option></select></label>
    <button id="ab-tap-open">Open a tap</button><button id="ab-tap-push">Push a tone into the tap</button>
    <button id="ab-tap-close">Close the tap</button>
    <span id="ab-tap-state" role="status">no tap open</span></div>
  <p>Self-test sink: <span id="ab-sink" role="status">not read yet</span></p>`;

// A refusal of the bridge is a {code, message} record: its message, with the code where it says more.
function refusal(error) {
  return error?.code && error?.code !== 'unknown' && error?.message ? `${error.message} (${error.code})`
    : describe(error);
}

export function mountBridge(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  const open = new Map();  // source id -> { item, channel }
  let tap = null;          // { id, channels }

  async function showMediaStream() {
    try {
      const report = await invoke('audio_bridge_media_stream');
      $('ab-media').textContent = report === null ? 'not known yet (no web view was made)'
        : report.turnedOn ? 'on: the shell turned it on for the self-test (it was off)'
          : report.atReady ? 'on (the web view had it on)' : 'off (the shell turns it on only in a self-test)';
    } catch (error) {
      $('ab-media').textContent = `unknown: ${describe(error)}`;
    }
  }

  async function showSink() {
    try {
      const sink = await invoke('audio_bridge_self_test_sink');
      $('ab-sink').textContent = sink.batches === 0 ? 'no batch yet'
        : `${sink.batches} batches, ${sink.frames} frames, peak ${sink.peak.toFixed(2)}, ` +
          `the last from tap ${sink.lastTap} with ${sink.lastChannels} channels`;
    } catch (error) {
      $('ab-sink').textContent = refusal(error);
    }
  }

  function sourceItem(text) {
    const item = document.createElement('li');
    const words = document.createElement('span');
    words.className = 'ab-item-state';
    words.textContent = text;
    item.append(words);
    return item;
  }

  // Batches to the page: a 16-byte little-endian header (channels, frames, dropped, batch) and float32 samples.
  function meter(label, item) {
    let batches = 0;
    let frames = 0;
    let dropped = 0;
    let peak = 0;
    return (message) => {
      if (!(message instanceof Uint8Array) || message.length < HEADER_BYTES) return;
      const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
      const channels = view.getUint32(0, true);
      frames += view.getUint32(4, true);
      dropped = view.getUint32(8, true);
      batches += 1;
      const samples = new Float32Array(message.slice(HEADER_BYTES).buffer);
      for (const sample of samples) if (Math.abs(sample) > peak) peak = Math.abs(sample);
      item.querySelector('.ab-item-state').textContent = `${label} to the page: ${channels} channels, ` +
        `${batches} batches, ${frames} frames, peak ${peak.toFixed(2)}${dropped ? `, ${dropped} dropped` : ''}`;
    };
  }

  async function openSource(kind, source, toPlayer) {
    const label = `${source.label} (${kind} ${source.id})`;
    const first = Number($('ab-first').value);
    const item = sourceItem(`${label}: opening…`);
    const channel = new Channel(meter(label, item));
    try {
      const opened = await invoke('audio_bridge_open', {
        kind, id: source.id, channel, player: toPlayer ? { first } : null,
      });
      const last = first + opened.channels - 1;
      item.querySelector('.ab-item-state').textContent = toPlayer
        ? `${label} into the player's live inputs ${first}${last > first ? `–${last}` : ''} at ${opened.sampleRate} Hz`
        : `${label} to the page: ${opened.channels} channels at ${opened.sampleRate} Hz, waiting for audio`;
      const close = document.createElement('button');
      close.className = 'ab-close';
      close.textContent = 'Close';
      close.setAttribute('aria-label', `Close ${label}`);
      close.onclick = () => closeSource(opened.source);
      item.append(' ', close);
      item.dataset.source = opened.source;
      open.set(opened.source, { item, channel, label });
      $('ab-open').append(item);
      $('ab-state').textContent = `opened ${label} as source ${opened.source}`;
    } catch (error) {
      channel.close();
      $('ab-state').textContent = `could not open ${label}: ${refusal(error)}`;
    }
  }

  async function closeSource(source) {
    const entry = open.get(source);
    if (!entry) return;
    await invoke('audio_bridge_close', { source }).catch(() => {});
    open.delete(source);
    entry.channel.close();
    entry.item.remove();
    $('ab-state').textContent = `closed ${entry.label}` + (open.size === 0 ? '; nothing open' : '');
  }

  // Why a kind lists nothing, in words a person can act on.
  async function noSources(kind) {
    if (kind !== 'ndiAudio') return `${KIND_WORDS[kind] ?? kind}: no sources`;
    try {
      const { state } = await invoke('ndi_status');
      if (state === 'missing') return 'NDI sound: no sources: no NDI runtime is installed';
      if (state === 'off') return 'NDI sound: no sources: NDI is off (turn it on in the local network settings)';
      if (state === 'error') return 'NDI sound: no sources: the NDI runtime could not be started';
    } catch {
      // Said without the cause, then.
    }
    return 'NDI sound: no NDI source is on the network';
  }

  async function listSources() {
    const kind = $('ab-kind').value;
    $('ab-sources').replaceChildren();
    try {
      const sources = await invoke('audio_bridge_sources', { kind });
      if (sources.length === 0) $('ab-state').textContent = await noSources(kind);
      $('ab-sources').replaceChildren(...sources.map((source) => {
        const item = sourceItem(`${source.label} (${source.id})`);
        for (const [text, toPlayer] of [['To the page', false], ['Into the player', true]]) {
          const button = document.createElement('button');
          button.className = toPlayer ? 'ab-to-player' : 'ab-to-page';
          button.textContent = text;
          button.setAttribute('aria-label', `${text}: ${source.label} (${kind} ${source.id})`);
          button.onclick = () => openSource(kind, source, toPlayer);
          item.append(' ', button);
        }
        return item;
      }));
    } catch (error) {
      $('ab-state').textContent = `could not list ${kind}: ${refusal(error)}`;
    }
  }

  async function openTap() {
    const channels = Number($('ab-tap-channels').value);
    try {
      if (tap) await closeTap();
      tap = { id: await invoke('audio_bridge_open_tap', { channels }), channels };
      $('ab-tap-state').textContent = `tap ${tap.id} open with ${channels} channels`;
    } catch (error) {
      $('ab-tap-state').textContent = `could not open a tap: ${refusal(error)}`;
    }
  }

  async function closeTap() {
    if (!tap) return;
    const { id } = tap;
    tap = null;
    await invoke('audio_bridge_close_tap', { tap: id }).catch(() => {});
    $('ab-tap-state').textContent = `tap ${id} closed`;
  }

  // Ten batches (0.1 s) of a 440 Hz sine at a quarter of full scale, channel-major, stamped with the shell's
  // clock.
  async function pushTone() {
    if (!tap) {
      $('ab-tap-state').textContent = 'open a tap first';
      return;
    }
    const { id, channels } = tap;
    try {
      for (let batch = 0; batch < 10; batch++) {
        const samples = new Float32Array(TAP_FRAMES * channels);
        for (let i = 0; i < TAP_FRAMES; i++) {
          const value = 0.25 * Math.sin((2 * Math.PI * 440 * (batch * TAP_FRAMES + i)) / SAMPLE_RATE);
          for (let c = 0; c < channels; c++) samples[c * TAP_FRAMES + i] = value;
        }
        const heardAt = await invoke('audio_bridge_clock_now');
        await invoke('audio_bridge_tap_push', new Uint8Array(samples.buffer),
          { headers: { 'x-audio-bridge-tap': String(id), 'x-audio-bridge-heard-at': String(heardAt) } });
      }
      $('ab-tap-state').textContent = `pushed 10 batches of 480 frames into tap ${id}`;
    } catch (error) {
      $('ab-tap-state').textContent = `the tap refused a batch: ${refusal(error)}`;
    }
    await showSink();
  }

  // The self-test tone is a kind only in a self-test; elsewhere the panel does not offer it.
  async function offerKinds() {
    let requested = false;
    try {
      requested = await invoke('self_test_requested');
    } catch {
      // Offered, then: listing it says what the shell thinks.
      requested = true;
    }
    if (!requested) root.querySelector('#ab-kind option[value="selfTest"]')?.remove();
  }

  $('ab-list').onclick = listSources;
  $('ab-tap-open').onclick = openTap;
  $('ab-tap-push').onclick = pushTone;
  $('ab-tap-close').onclick = closeTap;
  showMediaStream();
  showSink();
  offerKinds().then(listSources);
}
