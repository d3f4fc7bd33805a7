// The now-playing panel: the loaded project's title, artwork colour, state and position go to the desktop's
// media controls, and the commands they send (play, pause, toggle, restart, stop) go to the player.
import { invoke, listen } from '../ipc.js';
import { describe } from './text.js';

const MARKUP = `
  <h2>Now playing</h2>
  <p><span id="np-title">nothing loaded</span> — <span id="np-state">stopped</span>
    at <span id="np-position">0.0</span> s</p>
  <div><button id="np-toggle">Play/Pause</button><button id="np-restart">Restart</button>
    <button id="np-stop">Stop</button></div>
  <p>Media controls: <span id="np-entry">not shown</span></p>
  <p>Last command: <span id="np-command">none</span></p>`;

// The page hands the player's events to the panels as "tavrin-player" events on the window.
export function mountNowPlaying(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  let current = null;  // the player's last "transport" event
  let artwork = null;  // the artwork colour the entry has

  async function tellEntry(event) {
    try {
      if (event.artwork !== artwork) {
        await invoke('now_playing_set_artwork', { png: null, color: event.artwork });
        artwork = event.artwork;
      }
      await invoke('now_playing_update', { title: event.title, isPlaying: event.playing, seconds: event.seconds });
      $('np-entry').textContent = `showing "${event.title}", ${event.playing ? 'playing' : 'paused'}`;
    } catch (error) {
      $('np-entry').textContent = `could not be updated: ${describe(error)}`;
    }
  }

  function show(event) {
    current = { ...event, at: Date.now() };
    $('np-title').textContent = event.title || 'a project without a title';
    $('np-state').textContent = event.playing ? 'playing' : 'paused';
    $('np-position').textContent = event.seconds.toFixed(1);
  }

  async function command(action) {
    try {
      await invoke('player_post', { message: JSON.stringify({ kind: 'transport', action }) });
    } catch (error) {
      $('np-command').textContent = `${action} did not reach the player: ${describe(error)}`;
    }
  }

  window.addEventListener('tavrin-player', ({ detail }) => {
    let event = detail;
    if (typeof event === 'string') {
      try {
        event = JSON.parse(event);
      } catch {
        return;
      }
    }
    if (event?.kind === 'transport') {
      show(event);
      tellEntry(event);
    } else if (event?.kind === 'programLost' || event?.kind === 'stopped') {
      current = null;
      $('np-state').textContent = 'stopped';
      invoke('now_playing_clear').then(() => {
        $('np-entry').textContent = 'not shown';
        artwork = null;
      }, (error) => {
        $('np-entry').textContent = `could not be cleared: ${describe(error)}`;
      });
    }
  });

  listen('now-playing-command', ({ payload }) => {
    $('np-command').textContent = payload?.command ?? describe(payload);
    if (payload?.command) command(payload.command);
  });
  $('np-toggle').onclick = () => command('toggle');
  $('np-restart').onclick = () => command('restart');
  $('np-stop').onclick = () => command('stop');

  // The position moves on while playing.
  setInterval(() => {
    if (current?.playing) $('np-position').textContent = (current.seconds + (Date.now() - current.at) / 1000).toFixed(1);
  }, 250);
}
