// The MIDI panel: the ports (refreshed on "midi://ports-changed"), inputs and outputs opened and closed, what
// the inputs receive in a log, a send row, the virtual ports, the UMP status, the MIDI clock and which ports
// the player uses.
import { Channel, invoke, listen } from '../ipc.js';
import { refill } from './select.js';
import { describe, logTo } from './text.js';

const hex = (value, digits) => value.toString(16).padStart(digits, '0');

const MARKUP = `
  <h2>MIDI</h2>
  <p><button id="midi-refresh" aria-label="Refresh the MIDI ports, UMP and clock">Refresh</button> <span id="midi-status" role="status">not listed yet</span></p>
  <p>MIDI 2.0: <span id="midi-ump" role="status">not read yet</span>. MIDI clock: <span id="midi-clock" role="status">not read yet</span> µs</p>
  <p><label><input type="checkbox" id="midi-virtual"> Virtual MIDI ports</label> <span id="midi-virtual-state" role="status">off</span></p>
  <div>Inputs<ul id="midi-inputs"></ul>Outputs<ul id="midi-outputs"></ul></div>
  <p>The player uses: <span id="midi-player-state" role="status">no ports</span></p>
  <div><label>Send to <select id="midi-send-to" aria-label="MIDI: output to send to"></select></label>
    <input id="midi-send-bytes" value="90 3c 64" size="14" aria-label="MIDI: bytes (MIDI 1.0) or 32-bit words (UMP) to send, in hex">
    after <input id="midi-send-delay" type="number" min="0" value="0" size="5" aria-label="MIDI: send after this many milliseconds"> ms
    <button id="midi-send" aria-label="Send the MIDI message">Send</button> <span id="midi-send-state" role="status"></span></div>
  <p><button id="midi-panic" aria-label="MIDI panic: drop what waits to be sent to every open output">Panic</button>
    <span id="midi-panic-state" role="status">drops every timed message not yet sent</span></p>
  <pre id="midi-log" class="panel-log"></pre>`;

export function mountMidi(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  const log = logTo($('midi-log'));
  const inputs = new Map();   // port id -> {connection, ump, channel}
  const outputs = new Map();  // port id -> {connection, ump, name}
  const forPlayer = { inputs: new Set(), outputs: new Set() };
  let listing = { inputs: [], outputs: [] };

  const isUmp = (port) => port.source !== 'classic';

  function inputChannel(label, ump) {
    return new Channel((message) => {
      if (!ump) {
        const bytes = message?.bytes;
        log(`${label}: ${Array.isArray(bytes) ? bytes.map((b) => hex(b, 2)).join(' ') : describe(message)}`);
        return;
      }
      const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
      const words = [];
      for (let at = 8; at + 4 <= view.byteLength; at += 4) words.push(hex(view.getUint32(at, true), 8));
      log(`${label}: ${words.join(' ')}`);
    });
  }

  async function toggleInput(port) {
    const label = port.name || port.id;
    const open = inputs.get(port.id);
    try {
      if (open) {
        inputs.delete(port.id);
        await invoke(open.ump ? 'midi_close_ump_input' : 'midi_close_input', { connection: open.connection });
        open.channel.close();
        log(`closed input ${label}`);
        return;
      }
      const ump = isUmp(port);
      const channel = inputChannel(label, ump);
      try {
        const connection = ump
          ? await invoke('midi_open_ump_input', { id: port.id, channel })
          : await invoke('midi_open_input', { id: port.id, sysex: true, channel });
        inputs.set(port.id, { connection, ump, channel });
        log(`opened input ${label}`);
      } catch (error) {
        channel.close();
        throw error;
      }
    } catch (error) {
      log(`input ${label}: ${describe(error)}`);
    }
  }

  async function toggleOutput(port) {
    const label = port.name || port.id;
    const open = outputs.get(port.id);
    try {
      if (open) {
        outputs.delete(port.id);
        await invoke(open.ump ? 'midi_close_ump_output' : 'midi_close_output', { connection: open.connection });
        log(`closed output ${label}`);
      } else {
        const ump = isUmp(port);
        const connection = await invoke(ump ? 'midi_open_ump_output' : 'midi_open_output', { id: port.id });
        outputs.set(port.id, { connection, ump, name: label });
        log(`opened output ${label}`);
      }
    } catch (error) {
      log(`output ${label}: ${describe(error)}`);
    }
    showSendTargets();
  }

  function showSendTargets() {
    refill($('midi-send-to'), [...outputs].map(([id, open]) => new Option(open.name, id)));
  }

  async function selectForPlayer() {
    try {
      await invoke('player_midi_select', { inputs: [...forPlayer.inputs], outputs: [...forPlayer.outputs], sysex: true });
      const count = forPlayer.inputs.size + forPlayer.outputs.size;
      $('midi-player-state').textContent = count === 0 ? 'no ports'
        : `${forPlayer.inputs.size} inputs and ${forPlayer.outputs.size} outputs`;
    } catch (error) {
      $('midi-player-state').textContent = `could not be chosen: ${describe(error)}`;
    }
  }

  function row(port, kind) {
    const open = kind === 'inputs' ? inputs : outputs;
    const li = document.createElement('li');
    li.textContent = `${port.name || port.id} (${port.protocol === 'midi2' ? 'MIDI 2.0' : 'MIDI 1.0'}) `;
    const button = document.createElement('button');
    button.dataset.id = port.id;
    button.textContent = open.has(port.id) ? 'Close' : 'Open';
    const portName = `${kind === 'inputs' ? 'input' : 'output'} ${port.name || port.id}`;
    button.setAttribute('aria-label', `Open or close the MIDI ${portName}`);
    button.onclick = async () => {
      await (kind === 'inputs' ? toggleInput(port) : toggleOutput(port));
      button.textContent = open.has(port.id) ? 'Close' : 'Open';
    };
    const player = document.createElement('input');
    player.type = 'checkbox';
    player.checked = forPlayer[kind].has(port.id);
    player.onchange = () => {
      if (player.checked) forPlayer[kind].add(port.id); else forPlayer[kind].delete(port.id);
      selectForPlayer();
    };
    const label = document.createElement('label');
    label.append(player, ' player');
    player.setAttribute('aria-label', `The player uses the MIDI ${portName}`);
    li.append(button, ' ', label);
    return li;
  }

  function show(ports) {
    listing = { inputs: ports?.inputs ?? [], outputs: ports?.outputs ?? [] };
    $('midi-inputs').replaceChildren(...listing.inputs.map((port) => row(port, 'inputs')));
    $('midi-outputs').replaceChildren(...listing.outputs.map((port) => row(port, 'outputs')));
    // Connections of ports that went away were closed by the shell.
    for (const [kind, open] of [['inputs', inputs], ['outputs', outputs]]) {
      for (const [id, entry] of open) {
        if (listing[kind].some((port) => port.id === id)) continue;
        open.delete(id);
        entry.channel?.close();
        log(`${kind === 'inputs' ? 'input' : 'output'} ${id} went away`);
      }
    }
    showSendTargets();
    $('midi-status').textContent = ports?.error
      ? ports.error
      : `${listing.inputs.length} inputs, ${listing.outputs.length} outputs`;
  }

  async function refresh() {
    try {
      show(await invoke('midi_ports'));
    } catch (error) {
      $('midi-status').textContent = `the ports could not be listed: ${describe(error)}`;
    }
    try {
      const ump = await invoke('midi_ump_status');
      $('midi-ump').textContent = ump === null ? 'ready'
        : ump === 'missing' ? 'not available: this system\'s ALSA offers no MIDI 2.0 sequencer' : ump;
    } catch (error) {
      $('midi-ump').textContent = describe(error);
    }
    try {
      $('midi-clock').textContent = String(await invoke('midi_clock_now'));
    } catch (error) {
      $('midi-clock').textContent = describe(error);
    }
    try {
      showVirtual(await invoke('midi_virtual_ports_status'));
    } catch (error) {
      $('midi-virtual-state').textContent = describe(error);
    }
  }

  function showVirtual(status) {
    $('midi-virtual').checked = status.on;
    $('midi-virtual-state').textContent = status.reason
      ? `not available: ${status.reason}`
      : status.on ? `on${status.midi2 ? ' (MIDI 2.0)' : ''}` : 'off';
  }

  $('midi-virtual').onchange = async () => {
    const on = $('midi-virtual').checked;
    try {
      showVirtual(await invoke('midi_virtual_ports_set', { on }));
    } catch (error) {
      $('midi-virtual').checked = !on;
      $('midi-virtual-state').textContent = `could not turn ${on ? 'on' : 'off'}: ${describe(error)}`;
    }
  };

  $('midi-send').onclick = async () => {
    const state = $('midi-send-state');
    const open = outputs.get($('midi-send-to').value);
    if (!open) {
      state.textContent = 'open an output to send to';
      return;
    }
    const words = $('midi-send-bytes').value.trim().split(/\s+/).filter(Boolean);
    const limit = open.ump ? 0xffffffff : 0xff;
    const values = words.map((word) => (/^[0-9a-f]+$/i.test(word) ? parseInt(word, 16) : NaN));
    if (values.length === 0 || values.some((value) => !(value >= 0 && value <= limit))) {
      state.textContent = open.ump ? 'UMP words are 1 to 8 hex digits each' : 'bytes are 2 hex digits each';
      return;
    }
    try {
      const now = await invoke('midi_clock_now');
      const atMicros = now + Math.round(Number($('midi-send-delay').value || 0) * 1000);
      if (open.ump) {
        await invoke('midi_send_ump', { connection: open.connection, words: values, atMicros });
      } else {
        await invoke('midi_send', { connection: open.connection, bytes: values, atMicros });
      }
      state.textContent = `sent ${words.join(' ')}`;
    } catch (error) {
      state.textContent = `not sent: ${describe(error)}`;
    }
  };

  // Panic: every open output forgets what waits to be sent.
  $('midi-panic').onclick = async () => {
    const state = $('midi-panic-state');
    if (outputs.size === 0) {
      state.textContent = 'no MIDI output is open: nothing waits to be sent';
      return;
    }
    const failed = [];
    for (const [, open] of outputs) {
      try {
        await invoke('midi_clear_output', { connection: open.connection });
      } catch (error) {
        failed.push(`${open.name}: ${describe(error)}`);
      }
    }
    state.textContent = failed.length === 0
      ? `dropped what waited for ${outputs.size === 1 ? 'the open output' : `the ${outputs.size} open outputs`}`
      : `could not clear ${failed.join('; ')}`;
  };

  $('midi-refresh').onclick = refresh;
  listen('midi://ports-changed', ({ payload }) => show(payload));
  refresh();
}
