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
