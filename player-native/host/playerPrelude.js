// The player's prelude: builds console, TextEncoder, TextDecoder, structuredClone, atob and btoa on the
// native helpers it is handed once. The native side deletes __tavrinPlayerPrelude after reading it, so
// neither it nor the helpers ever become globals.
'use strict';

globalThis.__tavrinPlayerPrelude = function (helpers) {
  const { utf8Encode, utf8EncodeInto, utf8Decode, log } = helpers;
  const perfNow = globalThis.performance.now;

  function define(name, value) {
    Object.defineProperty(globalThis, name, { value, writable: true, enumerable: false, configurable: true });
  }

  function namedError(name, message) {
    const error = new Error(message);
    error.name = name;
    return error;
  }

  // ---- console ----

  const kMaxDepth = 2;
  const kMaxItems = 100;
  const kIdentifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

  function inspectKey(key) {
    return kIdentifier.test(key) ? key : JSON.stringify(key);
  }

  function listOf(items, total, open, close) {
    if (total > items.length) items.push(`... ${total - items.length} more items`);
    return items.length === 0 ? `${open}${close}` : `${open} ${items.join(', ')} ${close}`;
  }

  function inspectObject(value, depth, seen) {
    if (value instanceof Error) return value.stack || `${value.name}: ${value.message}`;
    if (value instanceof Date) return Number.isNaN(value.getTime()) ? 'Invalid Date' : value.toISOString();
    if (value instanceof RegExp) return String(value);
    if (seen.includes(value)) return '[Circular]';
    if (depth > kMaxDepth) return Array.isArray(value) ? '[Array]' : '[Object]';
    seen.push(value);
    try {
      const inner = (v) => inspect(v, depth + 1, seen);
      if (Array.isArray(value)) {
        return listOf(value.slice(0, kMaxItems).map(inner), value.length, '[', ']');
      }
      if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
        const items = Array.prototype.slice.call(value, 0, kMaxItems).map(inner);
        return `${value.constructor.name}(${value.length}) ` + listOf(items, value.length, '[', ']');
      }
      if (value instanceof ArrayBuffer) return `ArrayBuffer { byteLength: ${value.byteLength} }`;
      if (value instanceof Map) {
        const items = [];
        for (const [k, v] of value) {
          if (items.length === kMaxItems) break;
          items.push(`${inner(k)} => ${inner(v)}`);
        }
        return `Map(${value.size}) ` + listOf(items, value.size, '{', '}');
      }
      if (value instanceof Set) {
        const items = [];
        for (const v of value) {
          if (items.length === kMaxItems) break;
          items.push(inner(v));
        }
        return `Set(${value.size}) ` + listOf(items, value.size, '{', '}');
      }
      const keys = Object.keys(value);
      const items = keys.slice(0, kMaxItems).map((key) => `${inspectKey(key)}: ${inner(value[key])}`);
      const proto = Object.getPrototypeOf(value);
      const name = proto === null ? '[Object: null prototype] ' :
        proto.constructor && proto.constructor !== Object && proto.constructor.name ? `${proto.constructor.name} ` : '';
      return name + listOf(items, keys.length, '{', '}');
    } finally {
      seen.pop();
    }
  }

  // Strings show as they are at the top and quoted inside objects.
  function inspect(value, depth, seen) {
    switch (typeof value) {
      case 'string': return depth === 0 ? value : JSON.stringify(value);
      case 'number': return Object.is(value, -0) ? '-0' : String(value);
      case 'bigint': return `${value}n`;
      case 'symbol': return value.toString();
      case 'function': return `[Function: ${value.name || '(anonymous)'}]`;
      case 'object':
        if (value === null) return 'null';
        try {
          return inspectObject(value, depth, seen);
        } catch (e) {
          return '[object that could not be shown]';
        }
      default: return String(value);
    }
  }

  function substitute(directive, value) {
    switch (directive) {
      case '%s': return typeof value === 'string' ? value : inspect(value, 1, []);
      case '%d':
        if (typeof value === 'bigint') return `${value}n`;
        return typeof value === 'symbol' ? 'NaN' : String(Number(value));
      case '%i':
        if (typeof value === 'bigint') return `${value}n`;
        return typeof value === 'symbol' ? 'NaN' : String(parseInt(value, 10));
      case '%f': return typeof value === 'symbol' ? 'NaN' : String(parseFloat(value));
      case '%j':
        try { return JSON.stringify(value); } catch (e) { return '[Circular]'; }
      case '%c': return '';
      default: return inspect(value, 1, []);
    }
  }

  function format(args) {
    if (args.length === 0) return '';
    let next = 1;
    let text;
    if (typeof args[0] === 'string') {
      text = args[0].replace(/%[sdifjoOc%]/g, (directive) => {
        if (directive === '%%') return '%';
        if (next >= args.length) return directive;
        return substitute(directive, args[next++]);
      });
    } else {
      text = inspect(args[0], 0, []);
    }
    for (; next < args.length; next++) text += ' ' + inspect(args[next], 0, []);
    return text;
  }

  let groupIndent = '';
  function send(level, text) {
    log(level, groupIndent === '' ? text : groupIndent + text.split('\n').join('\n' + groupIndent));
  }

  const counts = new Map();
  const timers = new Map();
  const elapsed = (label) => `${label}: ${(perfNow() - timers.get(label)).toFixed(3)}ms`;

  const console = {
    log: (...args) => send('log', format(args)),
    info: (...args) => send('info', format(args)),
    debug: (...args) => send('debug', format(args)),
    warn: (...args) => send('warn', format(args)),
    error: (...args) => send('error', format(args)),
    dir: (value) => send('log', inspect(value, 1, [])),
    table: (...args) => send('log', format(args)),
    trace: (...args) => {
      const stack = (new Error().stack || '').split('\n').slice(2).join('\n');
      send('log', `Trace${args.length ? ': ' + format(args) : ''}${stack ? '\n' + stack : ''}`);
    },
    assert: (condition, ...args) => {
      if (!condition) send('error', `Assertion failed${args.length ? ': ' + format(args) : ''}`);
    },
    count: (label = 'default') => {
      const key = String(label);
      const n = (counts.get(key) || 0) + 1;
      counts.set(key, n);
      send('info', `${key}: ${n}`);
    },
    countReset: (label = 'default') => {
      counts.delete(String(label));
    },
    time: (label = 'default') => {
      const key = String(label);
      if (timers.has(key)) send('warn', `Timer '${key}' already exists`);
      else timers.set(key, perfNow());
    },
    timeLog: (label = 'default', ...args) => {
      const key = String(label);
      if (!timers.has(key)) send('warn', `Timer '${key}' does not exist`);
      else send('info', elapsed(key) + (args.length ? ' ' + format(args) : ''));
    },
    timeEnd: (label = 'default') => {
      const key = String(label);
      if (!timers.has(key)) {
        send('warn', `Timer '${key}' does not exist`);
        return;
      }
      send('info', elapsed(key));
      timers.delete(key);
    },
    group: (...args) => {
      if (args.length) send('log', format(args));
      groupIndent += '  ';
    },
    groupCollapsed: (...args) => console.group(...args),
    groupEnd: () => {
      groupIndent = groupIndent.slice(2);
    },
  };
  define('console', console);

  // ---- text encoding ----

  class TextEncoder {
    get encoding() {
      return 'utf-8';
    }

    encode(input = '') {
      return new Uint8Array(utf8Encode(String(input)));
    }

    encodeInto(source, destination) {
      if (!(destination instanceof Uint8Array)) {
        throw new TypeError('TextEncoder.encodeInto expects a Uint8Array as its second argument');
      }
      const [read, written] =
        utf8EncodeInto(String(source), destination.buffer, destination.byteOffset, destination.byteLength);
      return { read, written };
    }
  }

  const kUtf8Labels = new Set(['unicode-1-1-utf-8', 'unicode11utf8', 'unicode20utf8', 'utf-8', 'utf8',
    'x-unicode20utf8']);
  const kAsciiWhitespace = /^[\t\n\f\r ]+|[\t\n\f\r ]+$/g;
  const kNoBytes = new Uint8Array(0);

  // How many bytes at the end start a character that the next chunk may complete.
  function incompleteTail(bytes) {
    const n = bytes.length;
    for (let back = 1; back <= 3 && back <= n; back++) {
      const lead = bytes[n - back];
      if (lead >= 0x80 && lead <= 0xbf) continue;
      const needed = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 :
        lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
      if (needed <= back) return 0;
      for (let k = 1; k < back; k++) {
        const c = bytes[n - back + k];
        let lower = 0x80;
        let upper = 0xbf;
        if (k === 1) {
          if (lead === 0xe0) lower = 0xa0;
          else if (lead === 0xed) upper = 0x9f;
          else if (lead === 0xf0) lower = 0x90;
          else if (lead === 0xf4) upper = 0x8f;
        }
        if (c < lower || c > upper) return 0;
      }
      return back;
    }
    return 0;
  }

  function bytesOf(input) {
    if (input === undefined) return kNoBytes;
    if (input instanceof ArrayBuffer) return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    throw new TypeError('TextDecoder.decode expects an ArrayBuffer or an ArrayBuffer view');
  }

  class TextDecoder {
    #fatal;
    #ignoreBOM;
    #pending = kNoBytes;
    #started = false;

    constructor(label = 'utf-8', options = undefined) {
      const name = String(label).replace(kAsciiWhitespace, '').toLowerCase();
      if (!kUtf8Labels.has(name)) throw new RangeError(`The encoding label provided ('${label}') is invalid.`);
      const settings = options ?? {};
      this.#fatal = Boolean(settings.fatal);
      this.#ignoreBOM = Boolean(settings.ignoreBOM);
    }

    get encoding() {
      return 'utf-8';
    }

    get fatal() {
      return this.#fatal;
    }

    get ignoreBOM() {
      return this.#ignoreBOM;
    }

    decode(input = undefined, options = undefined) {
      const stream = Boolean((options ?? {}).stream);
      let bytes = bytesOf(input);
      if (this.#pending.length > 0) {
        const joined = new Uint8Array(this.#pending.length + bytes.length);
        joined.set(this.#pending);
        joined.set(bytes, this.#pending.length);
        bytes = joined;
        this.#pending = kNoBytes;
      }
      let end = bytes.length;
      if (stream) {
        end -= incompleteTail(bytes);
        this.#pending = bytes.slice(end);
      }
      let text = utf8Decode(bytes.buffer, bytes.byteOffset, end, this.#fatal);
      if (text === null) {
        this.#pending = kNoBytes;
        this.#started = false;
        throw new TypeError('The encoded data was not valid for encoding utf-8');
      }
      if (!this.#started && text.length > 0) {
        if (!this.#ignoreBOM && text.charCodeAt(0) === 0xfeff) text = text.slice(1);
        this.#started = true;
      }
      if (!stream) this.#started = false;
      return text;
    }
  }

  define('TextEncoder', TextEncoder);
  define('TextDecoder', TextDecoder);

  // ---- structuredClone ----

  const kErrorClasses = { Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError };
  const kUncloneable = [WeakMap, WeakSet, WeakRef, Promise];

  function cannotClone(value) {
    let what;
    try {
      what = typeof value === 'function' ? `function ${value.name || '(anonymous)'}` : String(value);
    } catch (e) {
      what = 'The value';
    }
    return namedError('DataCloneError', `${what} could not be cloned.`);
  }

  function cloneView(view, memory) {
    const buffer = cloneValue(view.buffer, memory);
    if (view instanceof DataView) return new DataView(buffer, view.byteOffset, view.byteLength);
    const tag = Object.prototype.toString.call(view).slice(8, -1);
    return new globalThis[tag](buffer, view.byteOffset, view.length);
  }

  function cloneValue(value, memory) {
    const type = typeof value;
    if (type === 'symbol' || type === 'function') throw cannotClone(value);
    if (value === null || type !== 'object') return value;
    if (memory.has(value)) return memory.get(value);
    for (const kind of kUncloneable) {
      if (value instanceof kind) throw cannotClone(value);
    }
    let copy;
    if (value instanceof Boolean || value instanceof Number || value instanceof String ||
        value instanceof BigInt) {
      copy = Object(value.valueOf());
    } else if (value instanceof Date) {
      copy = new Date(value.getTime());
    } else if (value instanceof RegExp) {
      copy = new RegExp(value.source, value.flags);
    } else if (value instanceof ArrayBuffer) {
      copy = value.slice(0);
    } else if (ArrayBuffer.isView(value)) {
      copy = cloneView(value, memory);
    } else if (value instanceof Map) {
      copy = new Map();
      memory.set(value, copy);
      for (const [k, v] of value) copy.set(cloneValue(k, memory), cloneValue(v, memory));
    } else if (value instanceof Set) {
      copy = new Set();
      memory.set(value, copy);
      for (const v of value) copy.add(cloneValue(v, memory));
    } else if (value instanceof Error) {
      const Kind = Object.prototype.hasOwnProperty.call(kErrorClasses, value.name) ? kErrorClasses[value.name] : Error;
      copy = new Kind(String(value.message));
      if (typeof value.stack === 'string') copy.stack = value.stack;
    } else {
      copy = Array.isArray(value) ? new Array(value.length) : {};
      memory.set(value, copy);
      for (const key of Object.keys(value)) copy[key] = cloneValue(value[key], memory);
    }
    memory.set(value, copy);
    return copy;
  }

  define('structuredClone', function structuredClone(value, options = undefined) {
    const transfer = (options ?? {}).transfer;
    if (transfer !== undefined && transfer.length > 0) {
      throw namedError('DataCloneError', 'Transferring objects is not supported by this player.');
    }
    return cloneValue(value, new Map());
  });

  // ---- base64 ----

  const kAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const kValues = new Int8Array(128).fill(-1);
  for (let i = 0; i < kAlphabet.length; i++) kValues[kAlphabet.charCodeAt(i)] = i;
  // Codes turned into text this many at a time: a string grown a character at a time holds a node of the
  // engine's heap for each character until it is flattened.
  const kChunk = 8192;

  function latin1(codes, length) {
    const parts = [];
    for (let i = 0; i < length; i += kChunk) {
      parts.push(String.fromCharCode.apply(null, codes.subarray(i, Math.min(length, i + kChunk))));
    }
    return parts.join('');
  }

  function ownBtoa(data) {
    const text = String(data);
    const out = new Uint8Array(Math.ceil(text.length / 3) * 4);
    let at = 0;
    for (let i = 0; i < text.length; i += 3) {
      const a = text.charCodeAt(i);
      const b = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      const c = i + 2 < text.length ? text.charCodeAt(i + 2) : 0;
      if (a > 0xff || b > 0xff || c > 0xff) {
        throw namedError('InvalidCharacterError',
          'The string to be encoded contains characters outside of the Latin1 range.');
      }
      const bits = (a << 16) | (b << 8) | c;
      out[at++] = kAlphabet.charCodeAt(bits >> 18);
      out[at++] = kAlphabet.charCodeAt((bits >> 12) & 63);
      out[at++] = i + 1 < text.length ? kAlphabet.charCodeAt((bits >> 6) & 63) : 61;
      out[at++] = i + 2 < text.length ? kAlphabet.charCodeAt(bits & 63) : 61;
    }
    return latin1(out, at);
  }

  function ownAtob(data) {
    let text = String(data).replace(/[\t\n\f\r ]/g, '');
    if (text.length % 4 === 0) text = text.replace(/={1,2}$/, '');
    if (text.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(text)) {
      throw namedError('InvalidCharacterError', 'The string to be decoded is not correctly encoded.');
    }
    const out = new Uint8Array(Math.floor((text.length * 3) / 4));
    let bits = 0;
    let count = 0;
    let at = 0;
    for (let i = 0; i < text.length; i++) {
      bits = ((bits << 6) | kValues[text.charCodeAt(i)]) & 0xffffff;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out[at++] = (bits >> count) & 0xff;
      }
    }
    return latin1(out, at);
  }

  function requireOne(name, count) {
    if (count === 0) throw new TypeError(`${name} expects 1 argument`);
  }

  define('atob', typeof helpers.atob === 'function' ? helpers.atob : function atob(data) {
    requireOne('atob', arguments.length);
    return ownAtob(data);
  });
  define('btoa', typeof helpers.btoa === 'function' ? helpers.btoa : function btoa(data) {
    requireOne('btoa', arguments.length);
    return ownBtoa(data);
  });
};
