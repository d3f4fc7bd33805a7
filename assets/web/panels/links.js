// The links panel: the tavrin:// links the desktop opened with this copy, the last ones first on load.
import { invoke, listen } from '../ipc.js';
import { clock, describe } from './text.js';

// The newest links shown, each at most SHOWN_CHARS long; older ones leave the list.
const SHOWN_LINKS = 20;
const SHOWN_CHARS = 200;

export function mountLinks(root) {
  root.innerHTML = `<h2>Links</h2><p id="links-state">no link opened yet</p><p id="links-missed"></p><ul id="links-list"></ul>
    <div><input id="links-url" size="32" value="https://example.org/" aria-label="Address to open in the browser">
      <button id="links-open" aria-label="Open the address in the browser">Open in the browser</button></div>
    <p class="status" id="links-open-state" role="status">nothing opened in the browser yet</p>`;
  const $ = (id) => root.querySelector(`#${id}`);

  // The desktop's browser opens the address; the shell refuses what it does not let out.
  $('links-open').onclick = async () => {
    const url = $('links-url').value.trim();
    try {
      await invoke('navigation_open_outside', { url });
      $('links-open-state').textContent = `asked the browser to open ${url}`;
    } catch (error) {
      $('links-open-state').textContent = `${url} was not opened: ${describe(error)}`;
    }
  };

  // Links are drawn at most every DRAW_MS, the newest SHOWN_LINKS of those that came meanwhile.
  const DRAW_MS = 250;
  let fresh = [];
  let timer = null;
  function draw() {
    timer = null;
    const list = $('links-list');
    list.prepend(...fresh.slice(-SHOWN_LINKS).reverse().map((link) => {
      const li = document.createElement('li');
      li.textContent = link.length > SHOWN_CHARS ? `${link.slice(0, SHOWN_CHARS)}… (${link.length} characters)` : link;
      return li;
    }));
    fresh = [];
    while (list.children.length > SHOWN_LINKS) list.lastElementChild.remove();
  }

  function show(links, when) {
    if (!Array.isArray(links) || links.length === 0) return;
    // Within one list the first link stays on top.
    fresh.push(...[...links].reverse().slice(0, SHOWN_LINKS));
    if (fresh.length > SHOWN_LINKS) fresh = fresh.slice(-SHOWN_LINKS);
    if (timer === null) timer = setTimeout(draw, DRAW_MS);
    $('links-state').textContent = `${links.length === 1 ? 'a link' : `${links.length} links`} opened ${when}`;
  }

  // Links that came faster than the page took them: only the newest were shown.
  listen('app://events-dropped', ({ payload }) => {
    if (payload?.event !== 'deep-link-opened') return;
    $('links-missed').textContent = `${payload.dropped} opened lists were passed over, arriving too fast`;
  });
  listen('deep-link-opened', ({ payload }) => show(payload, `at ${clock()}`));
  invoke('plugin:deep-link|get_current').then((links) => show(links, 'before this page loaded'), (error) => {
    $('links-state').textContent = `the opened links could not be read: ${describe(error)}`;
  });
}
