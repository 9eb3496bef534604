// What the page knows, in one place: the live state the feed brings, the setup
// from the settings document, and what the setup views show. Cards read it,
// redraw when told it changed, and ask each other for things through it, so
// no card needs another.
import { kept, post, request, toast } from './api.js';

export const S = { online: false, state: 'off', delay: 0, delayExact: 0, speed: 1, length: 30, left: 0, dump: 0, outputs: [], inputs: [], test: false, offMode: 'cut',
  version: '', update: '', nameKey: null, updKey: null, unit: 0, storage: null };
export const setup = { encoders: [], destinations: [], seen: {}, rtmp: 'rtmp://lagwell.localhost', recordFolder: '', general: null,
  slateUrl: '', dockUrl: '', scriptPath: '', test: false, limits: null, platforms: [], loaded: false };
// What the setup views show: the open editor panel, the open menu, a drag.
export const V = { panel: null, menu: null, encForm: false, drag: null, folded: kept.get('flow-folded') === '1', lastDragEnd: 0 };

// Every redraw, in the order the cards were subscribed.
const subscribers = [];
export function subscribe(fn) { subscribers.push(fn); }
export function changed() { for (const fn of subscribers) fn(); }

// What one card asks and another does: the asker names it, the doer listens.
const listeners = new Map();
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}
function tell(name, ...args) { for (const fn of listeners.get(name) || []) fn(...args); }

// Reads the setup again; listeners of 'setup' follow once it is in.
export async function refresh() {
  const s = await request('settings', undefined, ' ');
  if (!s || typeof s !== 'object') return;
  setup.encoders = s.encoders || []; setup.destinations = s.destinations || []; setup.seen = s.seen || {};
  setup.rtmp = s.rtmp || setup.rtmp; setup.recordFolder = s.record_folder || ''; setup.general = s.general || null;
  setup.slateUrl = s.slate_url || ''; setup.dockUrl = s.dock_url || ''; setup.scriptPath = s.script_path || ''; setup.test = !!s.test;
  setup.limits = s.limits || null; setup.platforms = s.platforms || [];
  setup.loaded = true;
  changed();
  tell('setup');
}

export async function setEncoder(e, enhanced, vertical) {
  V.menu = null;
  if (await post('encoders/edit', { name: e.name, enhanced, vertical })) toast('Saved');
  refresh();
}

// The editor panel, opened and closed from the flow and the live status.
export const openAdd = key => tell('openAdd', key);
export const openPanel = id => tell('openPanel', id);
export const closePanel = () => tell('closePanel');
export function togglePanel(id) { if (V.panel && V.panel.id === id) closePanel(); else openPanel(id); }

// The program's version or its update changed: the update state is read again.
export const checkUpdate = () => tell('update');
// What the browser keeps was cleared: the cards that show it read it again.
export const keptCleared = () => tell('kept');
