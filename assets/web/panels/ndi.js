// The NDI panel: the local-network switch and the runtime's status in words.
import { invoke } from '../ipc.js';
import { describe } from './text.js';

const STATES = {
  off: 'off (turn NDI on to look for the runtime)',
  missing: 'missing: no NDI runtime is installed',
  error: 'error: the NDI runtime could not be started',
};

const MARKUP = `
  <h2>NDI</h2>
  <label><input type="checkbox" id="ndi-switch"> Local network: NDI</label>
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

  $('ndi-switch').onchange = async () => {
    const enabled = $('ndi-switch').checked;
    try {
      await invoke('network_set', { feature: 'ndi', enabled });
    } catch (error) {
      $('ndi-switch').checked = !enabled;
      $('ndi-status').textContent = `could not turn ${enabled ? 'on' : 'off'}: ${describe(error)}`;
      return;
    }
    await showStatus();
  };

  invoke('network_state').then((state) => {
    $('ndi-switch').checked = state.ndi.enabled;
  }, () => {});
  showStatus();
}
