// What the panels show of an answer or a refusal: a text as it is, an error record by its message.
export const describe = (value) => (typeof value === 'string' ? value : value?.message ?? JSON.stringify(value));

// The time of day as the page writes it: 24-hour, to the second.
export const clock = (date = new Date()) =>
  date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

// A number of things, "1 frame" and "2 frames".
export const count = (n, thing) => `${n} ${thing}${n === 1 ? '' : 's'}`;

// Why NDI cannot be used, in one wording across the page: the shell's bare state word (or the frames hub's
// reason name) in our words, and the shell's own "ndi is unavailable (Missing)" with ours after it.
const NDI_STATES = { off: 'off (turn NDI on to look for the runtime)',
  missing: 'missing: no NDI runtime is installed', error: 'error: the NDI runtime could not be started' };
const NDI_WHY = { off: 'turn NDI on in Settings', missing: 'no NDI runtime is installed',
  error: 'the NDI runtime could not be started' };
export function ndiInWords(text) {
  const state = NDI_STATES[String(text).toLowerCase()];
  if (state) return state;
  const reason = /^ndi is unavailable \((\w+)\)$/.exec(text)?.[1];
  const why = reason && NDI_WHY[reason.toLowerCase()];
  return why ? `${text}: ${why}` : text;
}

// A panel's log keeps its newest lines, each cut to a readable length, and draws them at most every
// LOG_DRAW_MS: a peer that sends as fast as it can costs the page time in proportion to what it sends,
// never more memory than the kept lines.
export const LOG_LINES = 100;
export const LOG_LINE_CHARS = 400;
const LOG_DRAW_MS = 250;

// A function that adds a time-stamped line to a panel's log, the newest first, so that it is in view without
// scrolling (a scroll with every drawing costs the page memory it keeps).
export function logTo(element) {
  const lines = new Array(LOG_LINES);
  let next = 0;     // where the next line goes in the ring
  let count = 0;    // lines held
  let passed = 0;   // lines that left the ring before they were ever drawn
  let undrawn = 0;  // lines added since the last drawing
  let timer = null;
  let lastDrawn = 0;
  // One text node whose data changes, rather than a new node for every drawing.
  const text = document.createTextNode(element.textContent);
  element.replaceChildren(text);

  const draw = () => {
    timer = null;
    lastDrawn = Date.now();
    const shown = [];
    for (let i = 1; i <= count; i++) shown.push(lines[(next - i + LOG_LINES) % LOG_LINES]);
    if (passed > 0) shown.push(`… ${passed} lines passed over, arriving too fast to show\n`);
    text.data = shown.join('');
    passed = 0;
    undrawn = 0;
  };

  return (line) => {
    const cut = line.length > LOG_LINE_CHARS ? `${line.slice(0, LOG_LINE_CHARS)}… (${line.length} characters)` : line;
    if (count === LOG_LINES && undrawn >= LOG_LINES) passed++;
    lines[next] = `${new Date().toISOString().slice(11, 23)} ${cut}\n`;
    next = (next + 1) % LOG_LINES;
    count = Math.min(count + 1, LOG_LINES);
    undrawn++;
    if (timer === null) timer = setTimeout(draw, Math.max(0, lastDrawn + LOG_DRAW_MS - Date.now()));
  };
}
