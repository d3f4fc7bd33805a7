// Sample projects, one for each thing the player program can show or play. Colours are bytes.

// A quiet 220 Hz sine on both channels: root <- 0.1 * sin(2π * phasor(220)).
const toneAudio = [[0, 1, 'root'], [3, 1, 'channel', 0], [0, 2, 'root'], [3, 2, 'channel', 1],
  [0, 3, 'mul'], [0, 4, 'const'], [3, 4, 'value', 0.1], [0, 5, 'sin'], [0, 6, 'mul'],
  [0, 7, 'const'], [3, 7, 'value', 6.283185307179586], [0, 8, 'phasor'], [0, 9, 'const'],
  [3, 9, 'value', 220], [2, 8, 9, 0], [2, 6, 7, 0], [2, 6, 8, 0], [2, 5, 6, 0], [2, 3, 4, 0],
  [2, 3, 5, 0], [2, 1, 3, 0], [2, 2, 3, 0], [4, [1, 2]], [5]];

// The host's live channels 0 and 1 (the microphone the Audio panel opens there) to the outputs at 0.8.
const liveAudio = [[0, 1, 'root'], [3, 1, 'channel', 0], [0, 2, 'root'], [3, 2, 'channel', 1],
  [0, 3, 'in'], [3, 3, 'channel', 0], [0, 4, 'in'], [3, 4, 'channel', 1],
  [0, 5, 'mul'], [0, 6, 'const'], [3, 6, 'value', 0.8], [2, 5, 6, 0], [2, 5, 3, 0],
  [0, 7, 'mul'], [0, 8, 'const'], [3, 8, 'value', 0.8], [2, 7, 8, 0], [2, 7, 4, 0],
  [2, 1, 5, 0], [2, 2, 7, 0], [4, [1, 2]], [5]];

// An 8 x 8 PNG: a magenta and white checkerboard of 4-pixel squares.
const checker = 'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAYAAADED76LAAAAGklEQVR42mN4pnHiPzJGBwx0UIAugK6BDgoAcWjaIYrbEN4AAAAASUVORK5CYII=';

export const samples = {
  tone: {
    name: 'tone', background: [40, 60, 120, 255], canvas: { width: 320, height: 180 }, audio: toneAudio,
    scene: { text: { text: '220 Hz', x: 110, y: 70, size: 32, colour: [255, 255, 255, 255] } },
  },
  scene: {
    name: 'scene', kind: 'scene', background: [20, 30, 60, 255], canvas: { width: 320, height: 180 },
    scene: {
      gradient: { x: 0, y: 140, width: 320, height: 40, from: [255, 160, 0, 255], to: [0, 160, 255, 255] },
      path: { data: 'M20 20 H100 V100 H20 Z', colour: [220, 40, 40, 255] },
      text: { text: 'Tavrin', x: 120, y: 30, size: 28, colour: [255, 255, 255, 255] },
      image: { data: checker, x: 240, y: 40, width: 64, height: 64 },
    },
  },
  triangle: {
    name: 'triangle', kind: 'triangle', background: [16, 16, 32, 255], canvas: { width: 320, height: 180 },
    colour: [255, 200, 0, 255],
  },
  controls: {
    name: 'controls', kind: 'controls', background: [24, 26, 34, 255], canvas: { width: 320, height: 180 },
    title: 'Mixer',
    controls: [
      { key: 'play', label: 'Play', role: 'button', colour: [70, 90, 200, 255], onColour: [60, 200, 90, 255] },
      { key: 'level', label: 'Level', role: 'slider', value: 0.5, colour: [230, 150, 40, 255] },
      { key: 'loop', label: 'Loop', role: 'button', colour: [120, 70, 160, 255], onColour: [200, 60, 160, 255] },
    ],
  },
  live: { name: 'live input', background: [30, 60, 40, 255], audio: liveAudio },
  // The live video source in the player's slot 0 (the Capture panel opens cameras and screens there).
  video: {
    name: 'live video', kind: 'video', background: [50, 20, 70, 255], canvas: { width: 320, height: 180 },
    source: { slot: 0 },
  },
};
