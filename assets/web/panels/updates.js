// The updates panel: asks the configured update address what it offers and says so. Checking only: this page
// neither downloads nor installs.
import { invoke } from '../ipc.js';
import { describe } from './text.js';

const MARKUP = `
  <h2>Updates</h2>
  <p>This is version <span id="updates-running" role="status">not read yet</span>; <span id="updates-configured" role="status"></span></p>
  <button id="updates-check">Check for an update</button>
  <p id="updates-state">not checked yet</p>
  <dl id="updates-offer"></dl>`;

export function mountUpdates(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);

  function showOffer(update) {
    const rows = update ? [['Version', update.version], ['Replaces', update.currentVersion],
      ['Published', update.date || 'no date given'], ['Notes', update.notes || 'no notes given']] : [];
    $('updates-offer').replaceChildren(...rows.flatMap(([term, value]) => {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = value;
      dd.dataset.field = term.toLowerCase();
      return [dt, dd];
    }));
  }

  $('updates-check').onclick = async () => {
    $('updates-state').textContent = 'checking…';
    showOffer(null);
    try {
      const update = await invoke('plugin:updater|check');
      $('updates-state').textContent = update
        ? `version ${update.version} is offered`
        : 'no newer version is offered: this one is up to date';
      showOffer(update);
    } catch (error) {
      $('updates-state').textContent = `the check failed: ${describe(error)}`;
    }
  };

  invoke('desktop_host_info').then((info) => {
    $('updates-running').textContent = info.appVersion;
    $('updates-configured').textContent = info.updatesConfigured
      ? 'an update address is configured.'
      : 'no update address is configured, so a check has nowhere to ask.';
  }, (error) => {
    $('updates-running').textContent = `unknown (${describe(error)})`;
  });
}
