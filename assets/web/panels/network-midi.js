// The network MIDI panel: sessions (a local UDP port each, advertised under a name if one is given), the
// services that discovery finds on the local network, and a send row. The shell only carries datagrams; what
// they hold is the page's to say.
import { Channel, invoke, listen } from '../ipc.js';
import { onSwitch } from './switches.js';
import { describe, logTo } from './text.js';

// Bytes in hex, at most the first SHOWN_BYTES of them.
const SHOWN_BYTES = 32;
const hex = (bytes) => {
  let text = '';
  for (let i = 0; i < Math.min(bytes.length, SHOWN_BYTES); i++) text += (i ? ' ' : '') + bytes[i].toString(16).padStart(2, '0');
  return bytes.length > SHOWN_BYTES ? `${text} … (${bytes.length} bytes)` : text;
};

// A frame from the shell: receive time (u64), the sender's port (u16), address length, 0, the address, then
// the datagram, all little-endian.
export function readFrame(frame) {
  if (!(frame instanceof Uint8Array) || frame.length < 12) return null;
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const length = frame[10];
  if (frame.length < 12 + length) return null;
  const address = frame.subarray(12, 12 + length);
  const host = length === 4 ? [...address].join('.') : hex(address);
  return { micros: view.getBigUint64(0, true), host, port: view.getUint16(8, true), bytes: frame.subarray(12 + length) };
}

const MARKUP = `
  <h2>Network MIDI</h2>
  <div>Session on port <input id="netmidi-port" type="number" min="0" max="65535" value="0" size="6">
    advertised as <input id="netmidi-name" placeholder="(not advertised)" size="14">
    <button id="netmidi-open">Open</button> <span id="netmidi-open-state">no session open</span></div>
  <ul id="netmidi-sessions"></ul>
  <div><label><input type="checkbox" id="netmidi-browse"> Look for services</label>
    <span id="netmidi-browse-state">not looking</span></div>
  <ul id="netmidi-services"></ul>
  <div>Send from <select id="netmidi-send-from"></select> to
    <input id="netmidi-send-host" value="127.0.0.1" size="12"> port
    <input id="netmidi-send-port" type="number" min="1" max="65535" size="6"></div>
  <div><input id="netmidi-send-bytes" value="90 3c 64" size="16" title="the datagram's bytes, in hex">
    after <input id="netmidi-send-delay" type="number" min="0" max="60000" value="0" size="6"> ms
    <button id="netmidi-send">Send</button> <span id="netmidi-send-state"></span></div>
  <pre id="netmidi-log" class="panel-log"></pre>`;

export function mountNetworkMidi(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  const log = logTo($('netmidi-log'));
  const sessions = new Map();  // socket id -> {port, name, advert, channel}
  const services = new Map();  // service key -> record {host, port, txt}

  function showSessions() {
    $('netmidi-sessions').replaceChildren(...[...sessions].map(([socket, session]) => {
      const li = document.createElement('li');
      li.textContent = `port ${session.port}${session.name ? `, advertised as "${session.name}"` : ''}` +
        (session.advertError ? `, not advertised: ${session.advertError}` : '');
      li.dataset.socket = socket;
      const close = document.createElement('button');
      close.className = 'netmidi-close';
      close.textContent = 'Close';
      close.onclick = () => closeSession(socket);
      li.append(' ', close);
      return li;
    }));
    const chosen = $('netmidi-send-from').value;
    $('netmidi-send-from').replaceChildren(...[...sessions].map(([socket, session]) =>
      new Option(`port ${session.port}`, socket)));
    if (sessions.has(Number(chosen))) $('netmidi-send-from').value = chosen;
  }

  function showServices() {
    const keys = [...services.keys()].sort();
    $('netmidi-services').replaceChildren(...keys.map((key) => {
      const { host, port, txt } = services.get(key);
      const li = document.createElement('li');
      const entries = Object.entries(txt || {}).map(([k, v]) => `${k}=${v}`).join(', ');
      li.textContent = `${key.replace(/\._midi2\._udp\.local\.$/, '')} at ${host}:${port}${entries ? ` (${entries})` : ''}`;
      const use = document.createElement('button');
      use.className = 'netmidi-use';
      use.textContent = 'Send here';
      use.onclick = () => {
        $('netmidi-send-host').value = host;
        $('netmidi-send-port').value = port;
      };
      li.append(' ', use);
      return li;
    }));
    if ($('netmidi-browse').checked) {
      $('netmidi-browse-state').textContent =
        `looking: ${keys.length === 0 ? 'no service' : keys.length === 1 ? '1 service' : `${keys.length} services`} found`;
    }
  }

  // What the shell closed when the switch went off or the page loaded: no sessions, no browse, no adverts.
  function forgetAll(why) {
    for (const session of sessions.values()) session.channel.close();
    sessions.clear();
    services.clear();
    $('netmidi-browse').checked = false;
    $('netmidi-browse-state').textContent = 'not looking';
    $('netmidi-open-state').textContent = why;
    showSessions();
    showServices();
  }

  async function closeSession(socket) {
    const session = sessions.get(socket);
    if (!session) return;
    sessions.delete(socket);
    showSessions();
    try {
      if (session.advert !== undefined) await invoke('network_midi_withdraw', { advert: session.advert });
      await invoke('network_midi_close', { socket });
      $('netmidi-open-state').textContent = `closed the session on port ${session.port}`;
    } catch (error) {
      $('netmidi-open-state').textContent = `closing the session on port ${session.port} failed: ${describe(error)}`;
    }
    session.channel.close();
  }

  $('netmidi-open').onclick = async () => {
    const port = Number($('netmidi-port').value || 0);
    const name = $('netmidi-name').value.trim();
    if (!Number.isInteger(port) || port < 0 || port > 65535) {
      $('netmidi-open-state').textContent = 'a session port is a whole number from 0 (any free port) to 65535';
      return;
    }
    const channel = new Channel((frame) => {
      const datagram = readFrame(frame);
      if (!datagram) return log('an unreadable frame');
      log(`from ${datagram.host}:${datagram.port}: ${datagram.bytes.length ? hex(datagram.bytes) : '(empty)'}`);
    });
    $('netmidi-open-state').textContent = 'opening…';
    let opened;
    try {
      opened = await invoke('network_midi_open', { port, channel });
    } catch (error) {
      channel.close();
      $('netmidi-open-state').textContent = `could not open: ${describe(error)}`;
      return;
    }
    const session = { port: opened.port, name: '', channel };
    sessions.set(opened.socket, session);
    if (name) {
      try {
        session.advert = await invoke('network_midi_advertise', { name, port: opened.port, txt: {} });
        session.name = name;
      } catch (error) {
        session.advertError = describe(error);
      }
    }
    $('netmidi-open-state').textContent = `open on port ${opened.port}`;
    $('netmidi-open-state').dataset.port = opened.port;
    showSessions();
  };

  $('netmidi-browse').onchange = async () => {
    const on = $('netmidi-browse').checked;
    try {
      await invoke('network_midi_browse', { on });
      if (!on) services.clear();
      $('netmidi-browse-state').textContent = 'not looking';
      showServices();
    } catch (error) {
      $('netmidi-browse').checked = !on;
      $('netmidi-browse-state').textContent = `could not ${on ? 'start' : 'stop'} looking: ${describe(error)}`;
    }
  };

  listen('network-midi://services-changed', ({ payload }) => {
    if (!$('netmidi-browse').checked || !payload?.key) return;
    if (payload.kind === 'found') {
      services.set(payload.key, payload.record);
      log(`found ${payload.key} at ${payload.record.host}:${payload.record.port}`);
    } else if (payload.kind === 'lost') {
      services.delete(payload.key);
      log(`lost ${payload.key}`);
    }
    showServices();
  });

  $('netmidi-send').onclick = async () => {
    const state = $('netmidi-send-state');
    const socket = $('netmidi-send-from').value;
    const host = $('netmidi-send-host').value.trim();
    const port = Number($('netmidi-send-port').value);
    const delay = Number($('netmidi-send-delay').value || 0);
    if (!sessions.has(Number(socket))) {
      state.textContent = 'open a session to send from';
      return;
    }
    if (!host || !Number.isInteger(port) || port < 1 || port > 65535) {
      state.textContent = 'a peer needs an address and a port from 1 to 65535';
      return;
    }
    const words = $('netmidi-send-bytes').value.trim().split(/\s+/).filter(Boolean);
    if (words.length === 0 || words.some((word) => !/^[0-9a-f]{1,2}$/i.test(word))) {
      state.textContent = 'bytes are 2 hex digits each';
      return;
    }
    if (!Number.isFinite(delay) || delay < 0) {
      state.textContent = 'the delay is a number of milliseconds from 0';
      return;
    }
    const bytes = new Uint8Array(words.map((word) => parseInt(word, 16)));
    try {
      // Without a delay the datagram goes as soon as it can; the shell's clock is the MIDI clock.
      const at = delay > 0 ? (await invoke('midi_clock_now')) + Math.round(delay * 1000) : 0;
      await invoke('network_midi_send', bytes, { headers: {
        'x-network-midi-socket': socket, 'x-network-midi-address': host,
        'x-network-midi-port': String(port), 'x-network-midi-at': String(at) } });
      state.textContent = `${delay > 0 ? `queued for ${delay} ms from now` : 'sent'} to ${host}:${port}: ${hex(bytes)}`;
      log(`sent to ${host}:${port}${delay > 0 ? ` in ${delay} ms` : ''}: ${hex(bytes)}`);
    } catch (error) {
      state.textContent = `not sent: ${describe(error)}`;
    }
  };

  onSwitch('networkMidi', (state) => {
    if (!state.enabled) forgetAll('closed (Network MIDI is off)');
  });
  showSessions();
}
