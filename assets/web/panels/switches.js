// The local-network switches as the shell holds them: one place that reads and sets them, so that the
// panels whose sockets a switch closes hear of every change.
import { invoke } from '../ipc.js';
import { describe } from './text.js';

export const FEATURES = [
  { feature: 'osc', label: 'OSC', id: 'osc' },
  { feature: 'link', label: 'Link', id: 'link' },
  { feature: 'ndi', label: 'NDI', id: 'ndi' },
  { feature: 'networkMidi', label: 'Network MIDI', id: 'network-midi' },
];

const watchers = new Map();  // feature -> set of functions called with its FeatureState after a change

// Calls `handler(state)` each time the page turns the feature's switch; returns the function that stops it.
export function onSwitch(feature, handler) {
  if (!watchers.has(feature)) watchers.set(feature, new Set());
  watchers.get(feature).add(handler);
  return () => watchers.get(feature)?.delete(handler);
}

export const readSwitches = () => invoke('network_state');

// Sets one switch; resolves with its state after the change, rejects with the shell's refusal.
export async function setSwitch(feature, enabled) {
  const state = await invoke('network_set', { feature, enabled });
  for (const handler of watchers.get(feature) || []) {
    try {
      handler(state);
    } catch (error) {
      console.error(error);
    }
  }
  return state;
}

// A switch's state in words: "on" or "off", and what the system says where it denies the feature.
export function inWords(state, label) {
  const base = state.enabled ? 'on' : 'off';
  return state.system === 'denied' ? `${base} (the system denies ${label} the local network)` : base;
}

export const refusalInWords = (enabled, error) => `could not turn ${enabled ? 'on' : 'off'}: ${describe(error)}`;
