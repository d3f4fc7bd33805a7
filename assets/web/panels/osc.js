// The OSC panel: a receive port whose arrivals are logged, and a send row with a target and an optional delay
// on the shell's clock. Its local-network switch is with the others (network.js).
import { Channel, invoke } from '../ipc.js';
import { onSwitch } from './switches.js';
import { describe, logTo } from './text.js';

const FRAME_HEADER = 24;
const KIND = { datagram: 0, chunk: 1, ended: 2, dropped: 3, failure: 4, recovered: 5 };

// --- OSC packets ---

function padded(length) {
  return (length + 4) & ~3;
}

function encodeString(text) {
  const bytes = new TextEncoder().encode(text);
  const out = new Uint8Array(padded(bytes.length));
  out.set(bytes);
  return out;
}

// Turns the send row's words into typed arguments: whole numbers are int32, other numbers float32,
// "true"/"false" booleans, a word in double quotes (or anything else) a string.
export function parseArguments(text) {
  const words = text.match(/"[^"]*"|\S+/g) || [];
  return words.map((word) => {
    if (word.startsWith('"')) return { type: 's', value: word.slice(1, -1) };
    if (/^[+-]?\d+$/.test(word) && Math.abs(Number(word)) <= 2147483647) return { type: 'i', value: Number(word) };
    if (/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(word)) return { type: 'f', value: Number(word) };
    if (word === 'true') return { type: 'T', value: true };
    if (word === 'false') return { type: 'F', value: false };
    return { type: 's', value: word };
  });
}

export function encodeMessage(address, args) {
  if (!address.startsWith('/')) throw new Error(`an OSC address starts with "/": ${address || '(empty)'}`);
  const parts = [encodeString(address), encodeString(',' + args.map((arg) => arg.type).join(''))];
  for (const { type, value } of args) {
    if (type === 's') {
      parts.push(encodeString(value));
    } else if (type === 'i' || type === 'f') {
      const bytes = new Uint8Array(4);
      const view = new DataView(bytes.buffer);
      if (type === 'i') view.setInt32(0, value); else view.setFloat32(0, value);
      parts.push(bytes);
    }
  }
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

const utf8 = new TextDecoder();

function readString(bytes, at) {
  let end = at;
  while (end < bytes.length && bytes[end] !== 0) end++;
  if (end >= bytes.length) throw new Error('a string runs past the end of the packet');
  return [utf8.decode(bytes.subarray(at, end)), padded(end - at) + at];
}

// Bundles inside bundles deeper than this are not read; a packet shows at most PACKET_LINES messages and
// then how many more it held.
export const BUNDLE_DEPTH = 32;
export const PACKET_LINES = 100;
const BUNDLE_TAG = [0x23, 0x62, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x00];  // "#bundle\0"

function isBundle(bytes) {
  return bytes.length >= 16 && BUNDLE_TAG.every((byte, i) => bytes[i] === byte);
}

// One packet as lines of "address ,types values"; a bundle gives each of its messages, in time linear in
// its size however many it holds.
export function decodePacket(bytes) {
  const lines = [];
  let more = 0;
  const walk = (packet, depth) => {
    if (!isBundle(packet)) {
      const line = decodeMessage(packet);
      if (lines.length < PACKET_LINES) lines.push(line); else more++;
      return;
    }
    if (depth >= BUNDLE_DEPTH) throw new Error(`bundles nest deeper than ${BUNDLE_DEPTH}`);
    const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
    for (let at = 16; at + 4 <= packet.length;) {
      const size = view.getInt32(at);
      if (size < 0 || at + 4 + size > packet.length) throw new Error('a bundle element runs past the end');
      walk(packet.subarray(at + 4, at + 4 + size), depth + 1);
      at += 4 + size;
    }
  };
  walk(bytes, 0);
  if (more > 0) lines.push(`… and ${more} more messages in the same packet`);
  return lines;
}

function decodeMessage(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const [address, afterAddress] = readString(bytes, 0);
  if (!address.startsWith('/')) throw new Error('not an OSC message');
  if (afterAddress >= bytes.length) return `${address} ,`;
  let [types, at] = readString(bytes, afterAddress);
  if (!types.startsWith(',')) throw new Error('the type tags do not start with ","');
  const values = [];
  const need = (count) => {
    if (at + count > bytes.length) throw new Error('an argument runs past the end of the packet');
  };
  for (const type of types.slice(1)) {
    switch (type) {
      case 'i': need(4); values.push(String(view.getInt32(at))); at += 4; break;
      case 'f': need(4); values.push(String(view.getFloat32(at))); at += 4; break;
      case 'h': need(8); values.push(String(view.getBigInt64(at))); at += 8; break;
      case 'd': need(8); values.push(String(view.getFloat64(at))); at += 8; break;
      case 't': need(8); values.push(`time ${view.getBigUint64(at)}`); at += 8; break;
      case 'c': need(4); values.push(`'${String.fromCharCode(view.getUint32(at))}'`); at += 4; break;
      case 'm': need(4); values.push(`midi ${[...bytes.subarray(at, at + 4)].join(' ')}`); at += 4; break;
      case 'r': need(4); values.push(`#${view.getUint32(at).toString(16).padStart(8, '0')}`); at += 4; break;
      case 's': case 'S': {
        const [text, next] = readString(bytes, at);
        values.push(JSON.stringify(text));
        at = next;
        break;
      }
      case 'b': {
        need(4);
        const size = view.getInt32(at);
        need(4 + size);
        values.push(`blob of ${size} bytes`);
        at += 4 + padded(size - 1);
        break;
      }
      case 'T': values.push('true'); break;
      case 'F': values.push('false'); break;
      case 'N': values.push('nil'); break;
      case 'I': values.push('infinitum'); break;
      default: throw new Error(`unknown type tag "${type}"`);
    }
  }
  return `${address} ${types}${values.length ? ' ' + values.join(' ') : ''}`;
}

// The longest packet a TCP stream may carry to the panel; a longer one is passed over as it streams by.
export const STREAM_PACKET_BYTES = 1 << 20;

// Packets of a TCP stream, each after its 32-bit big-endian length, taken from chunks as they arrive: each
// byte is copied at most once, and only into a packet no longer than the limit.
export class StreamPackets {
  constructor(limit = STREAM_PACKET_BYTES) {
    this.limit = limit;
    this.header = new Uint8Array(4);
    this.headerHave = 0;
    this.packet = null;  // the packet being filled
    this.have = 0;
    this.skip = 0;       // bytes of a packet over the limit still to pass over
  }

  // The whole packets the chunk completes, and the sizes of packets over the limit it began.
  push(chunk) {
    const packets = [];
    const tooLong = [];
    for (let at = 0; at < chunk.length;) {
      if (this.skip > 0) {
        const n = Math.min(this.skip, chunk.length - at);
        this.skip -= n;
        at += n;
      } else if (this.packet) {
        const n = Math.min(this.packet.length - this.have, chunk.length - at);
        this.packet.set(chunk.subarray(at, at + n), this.have);
        this.have += n;
        at += n;
        if (this.have === this.packet.length) {
          packets.push(this.packet);
          this.packet = null;
        }
      } else {
        this.header[this.headerHave++] = chunk[at++];
        if (this.headerHave < 4) continue;
        this.headerHave = 0;
        const size = new DataView(this.header.buffer).getUint32(0);
        if (size > this.limit) {
          tooLong.push(size);
          this.skip = size;
        } else if (size === 0) {
          packets.push(new Uint8Array(0));
        } else {
          this.packet = new Uint8Array(size);
          this.have = 0;
        }
      }
    }
    return { packets, tooLong };
  }
}

function framed(packet) {
  const out = new Uint8Array(4 + packet.length);
  new DataView(out.buffer).setUint32(0, packet.length);
  out.set(packet, 4);
  return out;
}

// --- the panel ---

const MARKUP = `
  <h2>OSC</h2>
  <div>Receive on
    <select id="osc-recv-proto"><option value="udp">UDP</option><option value="tcp">TCP</option></select>
    port <input id="osc-recv-port" type="number" min="0" max="65535" value="0" size="6">
    <button id="osc-recv-open">Open</button>
    <span id="osc-recv-state" role="status">closed</span></div>
  <div>Send to
    <select id="osc-send-proto"><option value="udp">UDP</option><option value="tcp">TCP</option></select>
    <input id="osc-send-host" value="127.0.0.1" size="12"> port
    <input id="osc-send-port" type="number" min="1" max="65535" size="6"></div>
  <div><input id="osc-send-address" value="/tavrin" size="14">
    <input id="osc-send-args" placeholder="1 2.5 word" size="16">
    after <input id="osc-send-delay" type="number" min="0" max="60000" value="0" size="6"> ms
    <button id="osc-send">Send</button>
    <span id="osc-send-state"></span></div>
  <pre id="osc-log" class="panel-log"></pre>`;

export function mountOsc(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  const log = logTo($('osc-log'));
  let receiver = null;  // {socket, port, proto, channel}
  let sender = null;    // {socket, key, channel}

  function frameHandler(label, onClosed) {
    const streams = new Map();  // TCP connection index -> its StreamPackets
    return (frame) => {
      if (!(frame instanceof Uint8Array) || frame.length < FRAME_HEADER) {
        log(`${label}: an unreadable frame`);
        return;
      }
      const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
      const value = view.getUint32(16);
      const kind = frame[20];
      const payload = frame.subarray(FRAME_HEADER);
      const show = (packet) => {
        try {
          for (const line of decodePacket(packet)) log(`${label}: ${line}`);
        } catch (error) {
          log(`${label}: ${packet.length} bytes that are not OSC (${error.message})`);
        }
      };
      switch (kind) {
        case KIND.datagram: show(payload); break;
        case KIND.chunk: {
          if (!streams.has(value)) streams.set(value, new StreamPackets());
          const { packets, tooLong } = streams.get(value).push(payload);
          for (const size of tooLong) log(`${label}: a packet of ${size} bytes passed over (at most ${STREAM_PACKET_BYTES})`);
          packets.forEach(show);
          break;
        }
        case KIND.ended:
          streams.delete(value);
          log(`${label}: connection ${value} ended`);
          onClosed?.(value);
          break;
        case KIND.dropped: log(`${label}: ${value} messages dropped so far (arriving too fast for the page)`); break;
        case KIND.failure: log(`${label}: error: ${new TextDecoder().decode(payload)}`); break;
        case KIND.recovered: log(`${label}: working again`); break;
        default: log(`${label}: a frame of unknown kind ${kind}`);
      }
    };
  }

  function forgetSockets(why) {
    for (const open of [receiver, sender]) open?.channel.close();
    receiver = null;
    sender = null;
    $('osc-recv-open').textContent = 'Open';
    $('osc-recv-state').textContent = why;
  }

  // Turning the switch off closes every OSC socket in the shell.
  onSwitch('osc', (state) => {
    if (!state.enabled) forgetSockets('closed (OSC is off)');
  });

  $('osc-recv-open').onclick = async () => {
    if (receiver) {
      const { socket, channel } = receiver;
      receiver = null;
      $('osc-recv-open').textContent = 'Open';
      try {
        await invoke('osc_close', { socket });
        $('osc-recv-state').textContent = 'closed';
      } catch (error) {
        $('osc-recv-state').textContent = `closing failed: ${describe(error)}`;
      }
      channel.close();
      return;
    }
    const proto = $('osc-recv-proto').value;
    const port = Number($('osc-recv-port').value);
    const label = `${proto.toUpperCase()} in`;
    const channel = new Channel(frameHandler(label));
    $('osc-recv-state').textContent = 'opening…';
    try {
      const opened = proto === 'udp'
        ? await invoke('osc_open_udp_receiver', { port, group: null, channel })
        : await invoke('osc_open_tcp_listener', { port, channel });
      receiver = { ...opened, proto, channel };
      $('osc-recv-open').textContent = 'Close';
      $('osc-recv-state').textContent = `listening on ${proto.toUpperCase()} port ${opened.port}`;
      $('osc-recv-state').dataset.port = opened.port;
    } catch (error) {
      channel.close();
      $('osc-recv-state').textContent = `could not open: ${describe(error)}`;
    }
  };

  // The sending socket follows the send row's target; a new target closes the old one.
  async function senderFor(proto, host, port) {
    const key = `${proto} ${host} ${port}`;
    if (sender?.key === key) return sender.socket;
    if (sender) {
      const old = sender;
      sender = null;
      await invoke('osc_close', { socket: old.socket }).catch(() => {});
      old.channel.close();
    }
    const label = `to ${host}:${port}`;
    const channel = new Channel(frameHandler(label, () => {
      if (sender?.key === key) sender = null;
    }));
    try {
      const socket = proto === 'udp'
        ? await invoke('osc_open_udp_sender', { host, port, channel })
        : await invoke('osc_connect_tcp', { host, port, channel });
      sender = { socket, key, channel };
      return socket;
    } catch (error) {
      channel.close();
      throw error;
    }
  }

  $('osc-send').onclick = async () => {
    const state = $('osc-send-state');
    const proto = $('osc-send-proto').value;
    const host = $('osc-send-host').value.trim();
    const port = Number($('osc-send-port').value);
    const delay = Number($('osc-send-delay').value || 0);
    if (!host || !Number.isInteger(port) || port < 1 || port > 65535) {
      state.textContent = 'a target needs a host and a port from 1 to 65535';
      return;
    }
    if (!Number.isFinite(delay) || delay < 0) {
      state.textContent = 'the delay is a number of milliseconds from 0';
      return;
    }
    let packet;
    try {
      packet = encodeMessage($('osc-send-address').value.trim(), parseArguments($('osc-send-args').value));
    } catch (error) {
      state.textContent = error.message;
      return;
    }
    try {
      const socket = await senderFor(proto, host, port);
      const { crateMicros } = await invoke('osc_clock_now');
      const at = crateMicros + Math.round(delay * 1000);
      await invoke('osc_send', proto === 'tcp' ? framed(packet) : packet,
        { headers: { 'x-osc-socket': String(socket), 'x-osc-at': String(at) } });
      const line = decodePacket(packet)[0];
      state.textContent = delay > 0 ? `queued for ${delay} ms from now: ${line}` : `sent: ${line}`;
      log(`sent to ${host}:${port}${delay > 0 ? ` in ${delay} ms` : ''}: ${line}`);
    } catch (error) {
      state.textContent = `not sent: ${describe(error)}`;
    }
  };

}
