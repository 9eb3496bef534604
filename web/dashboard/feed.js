// The live feed from Lagwell: each message written into the store.
import { base } from './api.js';
import { $ } from './dom.js';
import { changed, checkUpdate, refresh, S } from './store.js';

let es = null;
let lastFeed = '';
export function connect() {
  es = new EventSource(base + '/events');
  es.onmessage = e => feedMessage(e.data);
  es.onerror = () => {
    // A copy that comes back (restarted, updated) counts its changes afresh.
    S.online = false; S.outputs = []; S.inputs = []; S.nameKey = null;
    changed();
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
  if (names !== S.nameKey) { S.nameKey = names; refresh(); }
  const upd = doc.version + '|' + (doc.update || '');
  if (upd !== S.updKey) { S.updKey = upd; checkUpdate(); }
  S.outputs = doc.outputs; S.inputs = doc.inputs; S.test = doc.test; S.offMode = doc.off_mode || 'cut';
  S.version = doc.version; S.update = doc.update || '';
  const d = doc.delay;
  S.state = d.state; S.left = Math.max(0, Math.ceil(d.left_s)); S.delay = Math.round(d.delay_s); S.dump = Math.round(d.dump_s || 0);
  S.delayExact = d.delay_s; S.speed = d.speed || 1;
  // A length being typed is not overwritten under the user.
  if (document.activeElement !== $('lenValue')) S.length = Math.round(d.length_s);
  if (S.unit === 0) S.unit = S.length >= 60 && S.length % 60 === 0 ? 60 : 1;
  changed();
}
export function stopFeed() { es.close(); }
export function lastFeedText() { return lastFeed; }
