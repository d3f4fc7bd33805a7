// The page's side of the shell's IPC: commands, per-call channels and app events.

const IPC_PATH = '/__ipc/';

const channels = new Map();
const listeners = new Map();
// Ids start at a random point, so that a late message for a channel of an earlier page cannot land
// in a channel of this one.
let nextChannelId = (crypto.getRandomValues(new Uint32Array(1))[0] + 1) * 4096;

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A channel back from the shell: messages arrive in the order the shell sent them, JSON values as
// they are and byte messages as a Uint8Array.
export class Channel {
  constructor(onmessage = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    this.next = 0;
    this.early = new Map();
    channels.set(this.id, this);
  }

  deliver(seq, kind, payload) {
    this.early.set(seq, kind === 1 ? decodeBase64(payload) : payload);
    while (this.early.has(this.next)) {
      const message = this.early.get(this.next);
      this.early.delete(this.next);
      this.next++;
      try {
        this.onmessage(message);
      } catch (error) {
        console.error(error);
      }
    }
  }

  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return { __channel: this.id };
  }
}

// Calls a shell command. `args` is an object of camelCase keys, or bytes (Uint8Array, ArrayBuffer)
// sent as a raw body with `options.headers`. Resolves with the answer (an ArrayBuffer when the shell
// answers raw bytes); rejects with the error text or record.
export async function invoke(command, args = {}, options = {}) {
  const headers = { ...(options.headers || {}) };
  let body;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    headers['Content-Type'] = 'application/octet-stream';
    body = args;
  } else {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(args);
  }
  const response = await fetch(IPC_PATH + encodeURIComponent(command), { method: 'POST', headers, body });
  if (response.ok && (response.headers.get('Content-Type') || '').startsWith('application/octet-stream')) {
    return response.arrayBuffer();
  }
  const text = await response.text();
  let value;
  try {
    value = text === '' ? null : JSON.parse(text);
  } catch {
    value = text;
  }
  if (!response.ok) throw value;
  return value;
}

// Listens to a named app event; returns the function that stops listening.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

Object.defineProperty(window, '__tavrinIpc', {
  value: Object.freeze({
    receive(id, batch) {
      const channel = channels.get(id);
      if (!channel) return;
      for (const [seq, kind, payload] of batch) channel.deliver(seq, kind, payload);
    },
    event(name, payload) {
      for (const handler of listeners.get(name) || []) {
        try {
          handler({ event: name, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  }),
  writable: false,
  configurable: false,
});

// The shell's plugins answer commands named "plugin:<plugin>|<command>":
// - "store": the stores the shell opened, by a path relative to its data folder ("state.json" is the web
//   UI's own); a page cannot open one. get_store {path} -> whether it is open; get {path, key} ->
//   {exists, value}; set {path, key, value}; delete {path, key} -> whether the key was there;
//   entries {path} -> [[key, value], ...]; reload {path} (the file replaces unsaved changes); save {path}.
//   A change is on disk 100 ms after the first change that was not yet saved.
// - "deep-link": get_current -> the links last opened, or null; each newly opened list also arrives as
//   the app event "deep-link-opened".
// - "clipboard-manager": write_text {text}.
export function store(path) {
  const call = (command, args = {}) => invoke(`plugin:store|${command}`, { path, ...args });
  return {
    isOpen: () => call('get_store'),
    get: (key) => call('get', { key }),
    set: (key, value) => call('set', { key, value }),
    delete: (key) => call('delete', { key }),
    entries: () => call('entries'),
    reload: () => call('reload'),
    save: () => call('save'),
  };
}
