// The NDI panel: the runtime's status in words, read again whenever the NDI switch (network.js) turns.
import { invoke } from '../ipc.js';
import { onSwitch } from './switches.js';
import { describe } from './text.js';

const STATES = {
  off: 'off (turn NDI on to look for the runtime)',
  missing: 'missing: no NDI runtime is installed',
  error: 'error: the NDI runtime could not be started',
};

const MARKUP = `
  <h2>NDI</h2>
  <p>Runtime: <span id="ndi-status">unknown</span></p>`;

export function mountNdi(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);

  async function showStatus() {
    try {
      const status = await invoke('ndi_status');
      $('ndi-status').textContent = status.state === 'ready' ? `ready (${status.version})` : STATES[status.state] ?? status.state;
    } catch (error) {
      $('ndi-status').textContent = `unknown: ${describe(error)}`;
    }
  }

  onSwitch('ndi', showStatus);
  showStatus();
}
