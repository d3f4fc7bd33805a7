// The links panel: the tavrin:// links the desktop opened with this copy, the last ones first on load.
import { invoke, listen } from '../ipc.js';
import { describe } from './text.js';

export function mountLinks(root) {
  root.innerHTML = `<h2>Links</h2><p id="links-state">no link opened yet</p><ul id="links-list"></ul>`;
  const $ = (id) => root.querySelector(`#${id}`);

  function show(links, when) {
    if (!Array.isArray(links) || links.length === 0) return;
    const items = links.map((link) => {
      const li = document.createElement('li');
      li.textContent = link;
      return li;
    });
    $('links-list').prepend(...items);
    $('links-state').textContent = `${links.length === 1 ? 'a link' : `${links.length} links`} opened ${when}`;
  }

  listen('deep-link-opened', ({ payload }) => show(payload, `at ${new Date().toLocaleTimeString()}`));
  invoke('plugin:deep-link|get_current').then((links) => show(links, 'before this page loaded'), (error) => {
    $('links-state').textContent = `the opened links could not be read: ${describe(error)}`;
  });
}
