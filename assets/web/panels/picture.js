// What the player's "video" project draws, in words, as the player tells it: the panels that open live
// sources into its slots show it beside their lists.
const KIND_WORDS = { camera: 'camera', screen: 'screen', ndi: 'NDI source', spout: 'Spout source', syphon: 'Syphon source' };

export const NO_LIVE_PICTURE = 'no project draws a live source';

// Keeps `element`'s text on what the picture shows.
export function showLivePicture(element) {
  window.addEventListener('tavrin-player', ({ detail }) => {
    if (detail?.kind === 'liveSource') {
      element.textContent = detail.source
        ? `shows the ${KIND_WORDS[detail.source] ?? detail.source} in slot ${detail.slot} (${detail.width} × ${detail.height})`
        : `waits for a live source in slot ${detail.slot}`;
    } else if (detail?.kind === 'projectLoaded' || detail?.kind === 'programLost') {
      element.textContent = NO_LIVE_PICTURE;
    }
  });
}

// A list entry for a live source open in a slot: its name, its state in words (`.<prefix>-item-state`) and
// a Close button (`.<prefix>-close`).
export function liveSourceItem(prefix, connection, name, slot, close) {
  const item = document.createElement('li');
  item.dataset.connection = connection;
  const words = document.createElement('span');
  words.className = `${prefix}-item-state`;
  words.textContent = 'open';
  const button = document.createElement('button');
  button.className = `${prefix}-close`;
  button.textContent = 'Close';
  button.setAttribute('aria-label', `Close ${name} in slot ${slot}`);
  button.onclick = close;
  item.append(`${name} in slot ${slot}: `, words, ' ', button);
  return item;
}
