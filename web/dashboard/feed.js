// The live feed from Lagwell and the setup it reads when something changed.
import { base, dock, request } from './api.js';
import { renderDelay } from './delay.js';
import { renderDockList } from './dock.js';
import { $ } from './dom.js';
import { followDeepLink } from './editor.js';
import { renderFlow } from './flow.js';
import { renderHeader } from './header.js';
import { renderSettings } from './settings.js';
import { S, setup, V } from './state.js';
import { renderTiles } from './tiles.js';
import { loadUpdate } from './updates.js';

// While a pointer is down the flow is not redrawn under it.
let pointerHeld = false;
export function init() {
  addEventListener('pointerdown', () => { pointerHeld = true; }, true);
  addEventListener('pointerup', () => { pointerHeld = false; setTimeout(render); }, true);
  addEventListener('pointercancel', () => { pointerHeld = false; }, true);
}

let es = null;
let lastFeed = '';
export function connect() {
  es = new EventSource(base + '/events');
  es.onmessage = e => feedMessage(e.data);
  es.onerror = () => {
    // A copy that comes back (restarted, updated) counts its changes afresh.
    S.online = false; S.outputs = []; S.inputs = []; S.nameKey = null;
    render();
  };
}
// One message of the feed: the whole live state.
export function feedMessage(data) {
  lastFeed = data;
  const doc = JSON.parse(data);
  S.online = true;
  // The setup is read again when the streams change, and when the settings did
  // (changed in another window, the dock or by a stream deck).
  const names = doc.outputs.map(o => o.name).concat(doc.inputs.map(i => 'in:' + i.name)).sort().join('|') + '#' + doc.settings_rev;
  if (names !== S.nameKey) { S.nameKey = names; loadSetup(); }
  const upd = doc.version + '|' + (doc.update || '');
  if (upd !== S.updKey) { S.updKey = upd; loadUpdate(); }
  S.outputs = doc.outputs; S.inputs = doc.inputs; S.test = doc.test; S.offMode = doc.off_mode || 'cut';
  S.version = doc.version; S.update = doc.update || '';
  const d = doc.delay;
  S.state = d.state; S.left = Math.max(0, Math.ceil(d.left_s)); S.delay = Math.round(d.delay_s); S.dump = Math.round(d.dump_s || 0);
  if (document.activeElement !== $('lenValue')) S.length = Math.round(d.length_s);
  if (S.unit === 0) S.unit = S.length >= 60 && S.length % 60 === 0 ? 60 : 1;
  render();
}
export function stopFeed() { es.close(); }
export function lastFeedText() { return lastFeed; }

export async function loadSetup() {
  const s = await request('settings', undefined, ' ');
  if (!s || typeof s !== 'object') return;
  setup.encoders = s.encoders || []; setup.destinations = s.destinations || []; setup.seen = s.seen || {};
  setup.rtmp = s.rtmp || setup.rtmp; setup.recordFolder = s.record_folder || ''; setup.general = s.general || null;
  setup.slateUrl = s.slate_url || ''; setup.dockUrl = s.dock_url || ''; setup.scriptPath = s.script_path || ''; setup.test = !!s.test;
  setup.limits = s.limits || null; setup.platforms = s.platforms || [];
  setup.loaded = true;
  render();
  renderSettings();
  followDeepLink();
}

// Draws every card from S and setup.
export function render() {
  renderHeader();
  renderDelay();
  if (dock) { renderDockList(); return; }
  if (!pointerHeld || V.drag) renderFlow();
  renderTiles();
}
