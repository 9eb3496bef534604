// The tiles: Stream Deck links and the overlay with its preview.
import { base, copy, kept, toast } from './api.js';
import { $, h, memo, rebuild, text } from './dom.js';
import { on, S, setup } from './store.js';

// The length link's tip names the lengths the setup allows.
const deckLinks = l => [['On / off', 'toggle', 'Off = Cut or Catch up'], ['On', 'on', 'Turns the delay on'], ['Skip to live', 'skip', 'Viewers miss the delay'],
  ['Catch up', 'catchup', 'Viewers see everything, back to live after the delay'], ['Dump', 'dump', 'Cuts the last 10 s before viewers see it'], ['30s', 'length/30', 'Sets the length. Change 30 to ' + l.min + ' to ' + l.max + ' seconds']];
function showTile(name, on) {
  kept.set('tile-' + name, on ? '1' : '0');
  restoreTiles();
}
export function restoreTiles() {
  const deck = kept.get('tile-deck') === '1', ovl = kept.get('tile-ovl') === '1';
  $('tileDeck').hidden = !deck; $('addDeck').hidden = deck;
  $('tileOvl').hidden = !ovl; $('addOvl').hidden = ovl;
  if (ovl) ensurePreview();
}
const ovlDefaults = { style: 'tag', pos: 'tr', size: '100', bg: '85', alpha: '100', logo: '1', sec: '1', hide: '1' };
let ovl = Object.assign({}, ovlDefaults);
try { for (const [k, v] of new URLSearchParams(kept.get('overlay') || '')) if (k in ovl) ovl[k] = v; } catch (e) { /* defaults */ }
function ovlQuery() { return new URLSearchParams(ovl).toString(); }
function viewBase() { return setup.slateUrl ? setup.slateUrl.replace(/\/slate$/, '') : ''; }
function ovlURL() { return viewBase() ? viewBase() + '/overlay?' + ovlQuery() : ''; }
export function syncOvlForm() {
  for (const b of $('ovlStyle').children) b.classList.toggle('sel', b.dataset.v === ovl.style);
  for (const b of $('ovlPos').children) b.classList.toggle('sel', b.dataset.v === ovl.pos);
  $('ovlSize').value = ovl.size; $('ovlBg').value = ovl.bg; $('ovlAlpha').value = ovl.alpha;
  $('ovlLogo').checked = ovl.logo === '1'; $('ovlSec').checked = ovl.sec === '1'; $('ovlHide').checked = ovl.hide === '1';
}
function ovlChanged() {
  kept.set('overlay', ovlQuery());
  syncOvlForm();
  const f = $('ovlPreview').querySelector('iframe');
  if (f && f.contentWindow) f.contentWindow.postMessage({ look: ovl }, location.origin);
  renderTiles();
}
// The preview is the overlay page itself, told what to show.
function ensurePreview() {
  const box = $('ovlPreview');
  if (box.firstChild || !viewBase()) return;
  // Same origin as this page, so the preview takes messages from it.
  const own = location.origin + new URL(viewBase()).pathname;
  const f = h('iframe', { title: 'Overlay preview', src: own + '/overlay?preview=1&' + ovlQuery() });
  f.addEventListener('load', () => { f.contentWindow.postMessage({ look: ovl, seconds: previewSeconds() }, location.origin); });
  box.append(f);
}
function previewSeconds() { return S.state === 'on' ? S.delay : S.state === 'catching' ? S.left : S.length; }
function renderDeck() {
  if (!setup.limits) return;
  const links = deckLinks(setup.limits.delay_s);
  rebuild($('deckLinks'), JSON.stringify(links), () => links.map(([label, cmd, tip]) => h('button', { class: 'btn small', tip: 'Copy link. ' + tip, onclick: () => copy(base + '/' + cmd) }, label)));
  rebuild($('deckRaw'), JSON.stringify(links), () => links.map(([, cmd]) => h('div', {}, base + '/' + cmd)));
}
export function renderTiles() {
  renderDeck();
  if ($('tileOvl').hidden) return;
  ensurePreview();
  text($('ovlRaw'), ovlURL() || 'Start the relay to get the overlay address');
  const f = $('ovlPreview').querySelector('iframe');
  const secs = previewSeconds();
  if (f && f.contentWindow && memo(f, 'sec', secs)) f.contentWindow.postMessage({ seconds: secs }, location.origin);
}

export function init() {
  on('kept', restoreTiles);
  $('deckEye').addEventListener('click', () => { const r = $('deckRaw'); r.hidden = !r.hidden; $('deckEye').textContent = r.hidden ? 'Show links' : 'Hide links'; });
  $('addDeck').addEventListener('click', () => showTile('deck', true));
  $('addOvl').addEventListener('click', () => showTile('ovl', true));
  for (const x of document.querySelectorAll('[data-close]')) x.addEventListener('click', () => showTile(x.dataset.close, false));
  for (const [id, key] of [['ovlStyle', 'style'], ['ovlPos', 'pos']]) {
    for (const b of $(id).children) b.addEventListener('click', () => { ovl[key] = b.dataset.v; ovlChanged(); });
  }
  for (const [id, key] of [['ovlSize', 'size'], ['ovlBg', 'bg'], ['ovlAlpha', 'alpha']]) $(id).addEventListener('input', e => { ovl[key] = e.target.value; ovlChanged(); });
  for (const [id, key] of [['ovlLogo', 'logo'], ['ovlSec', 'sec'], ['ovlHide', 'hide']]) $(id).addEventListener('change', e => { ovl[key] = e.target.checked ? '1' : '0'; ovlChanged(); });
  $('ovlCopy').addEventListener('click', () => { const u = ovlURL(); if (u) copy(u); else toast('Start the relay to get the overlay address'); });
  $('ovlEye').addEventListener('click', () => { const r = $('ovlRaw'); r.hidden = !r.hidden; $('ovlEye').textContent = r.hidden ? 'Show URL' : 'Hide URL'; renderTiles(); });
}
