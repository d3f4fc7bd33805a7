// The local-network settings: the four switches together, each with its state in words. Everything the page
// opens on the local network needs its switch on; turning one off closes what its feature has open, and
// every page load starts with all four off.
import { FEATURES, inWords, readSwitches, refusalInWords, setSwitch } from './switches.js';
import { describe } from './text.js';

export function mountNetwork(root) {
  // The heading is the name the shell's refusals give ("turn it on in Settings").
  root.innerHTML = `<h2 id="settings-heading">Settings</h2><p>The local network:</p>` + FEATURES.map(({ label, id }) => `
    <div><label><input type="checkbox" id="${id}-switch" aria-label="${label} on the local network"> ${label}</label>
      <span id="${id}-switch-state">not read yet</span></div>`).join('');
  const $ = (id) => root.querySelector(`#${id}`);

  for (const { feature, label, id } of FEATURES) {
    const box = $(`${id}-switch`);
    box.onchange = async () => {
      const enabled = box.checked;
      try {
        const state = await setSwitch(feature, enabled);
        box.checked = state.enabled;
        $(`${id}-switch-state`).textContent = inWords(state, label);
      } catch (error) {
        box.checked = !enabled;
        $(`${id}-switch-state`).textContent = refusalInWords(enabled, error);
      }
    };
  }

  async function show() {
    try {
      const switches = await readSwitches();
      for (const { feature, label, id } of FEATURES) {
        $(`${id}-switch`).checked = switches[feature].enabled;
        $(`${id}-switch-state`).textContent = inWords(switches[feature], label);
      }
    } catch (error) {
      for (const { id } of FEATURES) $(`${id}-switch-state`).textContent = `unknown: ${describe(error)}`;
    }
  }

  show();
  return { refresh: show };
}
