// The now-playing panel: the loaded project's title, artwork colour, state and position go to the desktop's
// media controls, and the commands they send (play, pause, toggle, restart, stop) go to the player. When the
// player stops or is lost, and whenever this page loads (it knows of nothing playing yet), the entry leaves
// the desktop's media controls, so that they never show a project as playing that is not.
import { invoke, listen } from '../ipc.js';
import { clock, describe } from './text.js';

const MARKUP = `
  <h2>Now playing</h2>
  <p><span id="np-title" role="status">nothing loaded</span> — <span id="np-state" role="status">stopped</span>
    at <span id="np-position" role="status">0.0</span> s<span id="np-since"></span></p>
  <div><button id="np-toggle" aria-label="Now playing: play or pause the project">Play/Pause</button><button
    id="np-restart" aria-label="Now playing: restart the project from the beginning">Restart</button>
    <button id="np-stop" aria-label="Now playing: stop the project">Stop</button></div>
  <p>Media controls: <span id="np-entry" role="status">not shown</span></p>
  <p>Last command: <span id="np-command" role="status">none</span> <span id="np-missed"></span></p>`;

const BUTTONS = ['np-toggle', 'np-restart', 'np-stop'];

// The page hands the player's events to the panels as "tavrin-player" events on the window; the page's own
// Stop sends {kind: "stopped"} there.
export function mountNowPlaying(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  let current = null;  // the player's last "transport" event, while a project is loaded in a running player
  let artwork = null;  // the artwork colour the entry has
  let stopping = false;  // the panel's Stop was pressed: the player's answer is shown, not sent to the entry

  // The buttons work on a loaded project in a running player; otherwise they say why they wait.
  function enable(on, why) {
    for (const id of BUTTONS) {
      $(id).disabled = !on;
      $(id).title = on ? '' : why;
    }
  }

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

  async function clearEntry() {
    artwork = null;
    try {
      await invoke('now_playing_clear');
      $('np-entry').textContent = 'not shown';
    } catch (error) {
      $('np-entry').textContent = `could not be cleared: ${describe(error)}`;
    }
  }

  function show(event, state) {
    current = { ...event, at: Date.now() };
    $('np-title').textContent = event.title || 'a project without a title';
    $('np-state').textContent = state;
    $('np-position').textContent = event.seconds.toFixed(1);
    // The clock time it played from, not a running count: a text that changes four times a second repaints
    // the window four times a second for as long as the project plays.
    $('np-since').textContent = event.playing
      ? ` (playing since ${clock(new Date(current.at))})` : '';
  }

  async function command(action) {
    if (current === null) {
      $('np-command').textContent = `${action}: no project is loaded in a running player`;
      return;
    }
    stopping = action === 'stop';
    try {
      await invoke('player_post', { message: JSON.stringify({ kind: 'transport', action }) });
    } catch (error) {
      stopping = false;
      $('np-command').textContent = `${action} did not reach the player: ${describe(error)}`;
    }
  }

  // The project went with the player: the next start begins with nothing loaded.
  function stopped(why) {
    current = null;
    stopping = false;
    $('np-title').textContent = 'nothing loaded';
    $('np-position').textContent = '0.0';
    $('np-state').textContent = why;
    $('np-since').textContent = '';
    enable(false, 'the player is not running');
    clearEntry();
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
      enable(true, '');
      if (stopping && !event.playing) {
        // Stopped at the start: the desktop's controls let the entry go until it plays again.
        stopping = false;
        show(event, 'stopped');
        clearEntry();
        return;
      }
      stopping = false;
      show(event, event.playing ? 'playing' : 'paused');
      tellEntry(event);
    } else if (event?.kind === 'stopped') {
      stopped('stopped');
    } else if (event?.kind === 'programLost') {
      stopped('stopped: the player was lost');
    }
  });

  // The media controls' commands go to the player one at a time and every one in order: a toggle passed
  // over would leave the player in the other state.
  let sending = false;
  const waiting = [];
  async function fromControls(action) {
    waiting.push(action);
    if (sending) return;
    sending = true;
    while (waiting.length > 0) await command(waiting.shift());
    sending = false;
  }
  listen('now-playing-command', ({ payload }) => {
    $('np-command').textContent = payload?.command ?? describe(payload);
    if (payload?.command) fromControls(payload.command);
  });
  // Presses that waited for a stalled page past the shell's bound.
  listen('app://events-dropped', ({ payload }) => {
    if (payload?.event === 'now-playing-command') $('np-missed').textContent = `(${payload.dropped} passed over)`;
  });
  $('np-toggle').onclick = () => command('toggle');
  $('np-restart').onclick = () => command('restart');
  $('np-stop').onclick = () => command('stop');
  enable(false, 'no project is loaded in a running player');
  clearEntry();

}
