// The About panel: this copy of the application and the machine it runs on, as the shell reads them.
import { invoke } from '../ipc.js';
import { describe } from './text.js';

const MARKUP = `
  <h2>About</h2>
  <p>Tavrin <span id="about-version" role="status">not read yet</span></p>
  <button id="about-device" aria-label="Show this machine's details">Show this machine's details</button>
  <p class="status" id="about-state" role="status">not read yet</p>
  <dl id="about-details"></dl>`;

const GiB = 1024 ** 3;

// The shell leaves out what it could not read.
function rows(info) {
  return [
    ['Model', info.model ?? 'not given by the machine'],
    ['Processor cores', info.logicalCoreCount ?? 'not counted'],
    ['Memory', info.memoryBytes === undefined ? 'not read' : `${(info.memoryBytes / GiB).toFixed(1)} GiB`],
  ];
}

export function mountAbout(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);

  $('about-device').onclick = async () => {
    $('about-state').textContent = 'reading…';
    try {
      const info = await invoke('desktop_device_info');
      $('about-details').replaceChildren(...rows(info).flatMap(([term, value]) => {
        const dt = document.createElement('dt');
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.textContent = String(value);
        return [dt, dd];
      }));
      $('about-state').textContent = rows(info).map(([term, value]) => `${term}: ${value}`).join('; ');
    } catch (error) {
      $('about-state').textContent = `the machine's details could not be read: ${describe(error)}`;
    }
  };

  invoke('desktop_host_info').then((info) => {
    $('about-version').textContent = `${info.appVersion} (${info.channel}, ${info.os} ${info.arch})`;
  }, (error) => {
    $('about-version').textContent = `of an unknown version: ${describe(error)}`;
  });
}
