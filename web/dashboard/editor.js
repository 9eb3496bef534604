// The editor panel: adding a destination and editing one.
import { base, dock, post, request, toast } from './api.js';
import { $, h, hide, memo, rebuild, svgIcon } from './dom.js';
import { allSources, destSource, ebOffered, inUse, srcDesc, srcKey, srcTitle } from './sources.js';
import { badgeText, destState, platformInfo } from './state.js';
import { changed, on, refresh, setEncoder, setup, V } from './store.js';
import { Kind } from './words.js';

const serverHints = { tiktok: 'TikTok LIVE Producer: Server URL', kick: 'Kick: Stream URL', custom: 'rtmp://live.example.com/app' };

// The panel opens and closes here, also when the flow or the live status asks
// the store for it.
function showAdd(key) {
  const sources = allSources();
  const s = sources.find(x => srcKey(x) === key) || sources[0];
  V.panel = { mode: 'add', platform: setup.destinations.some(d => d.platform === 'youtube') ? 'tiktok' : 'youtube',
    source: s ? srcKey(s) : 'main', format: 'mp4', includeDelay: false, server: '', key: '', folder: '', showKey: false };
  changed();
  scrollPanel();
}
function showEdit(id) {
  V.panel = { mode: 'edit', id, showKey: false, key: null, saved: '' };
  loadKey(id);
  changed();
  scrollPanel();
}
function hidePanel() { V.panel = null; memo($('editor'), 'k', null); changed(); }
function scrollPanel() { requestAnimationFrame(() => { const r = $('editor').getBoundingClientRect(); if (r.top < 0) $('editor').scrollIntoView({ block: 'start' }); }); }
async function loadKey(id) {
  try {
    const r = await fetch(base + '/destinations/' + encodeURIComponent(id) + '/key', { cache: 'no-store' });
    const k = r.ok ? (await r.json()).key : '';
    if (V.panel && V.panel.id === id) { V.panel.key = k || ''; memo($('editor'), 'k', null); renderEditor(); }
  } catch (e) { /* the field stays empty */ }
}
function keyPlaceholder(d, encoder) {
  const holder = setup.destinations.find(x => x.obs_key && (x.source || {}).encoder === encoder && (!d || x.id !== d.id));
  return holder ? 'Own key needed (OBS key goes to ' + holder.name + ')' : 'Empty = using key from OBS';
}
// Saves run one at a time, in order.
let saving = Promise.resolve();
function saveField(id, field, change) {
  saving = saving.then(async () => {
    const ok = await post('destinations/edit', Object.assign({ id }, change));
    if (ok && V.panel && V.panel.id === id) { V.panel.saved = field; setTimeout(() => { if (V.panel && V.panel.saved === field) { V.panel.saved = ''; memo($('editor'), 'k', null); renderEditor(); } }, 1600); }
    await refresh();
    memo($('editor'), 'k', null);
    renderEditor();
  });
}
function field(label, input, fieldName, extra) {
  const p = V.panel;
  return h('div', { class: 'ed-field' }, h('label', {}, label), h('div', { class: 'line' }, input, ...(extra || []),
    h('span', { class: 'saved' + (p && p.saved === fieldName ? ' on' : '') }, '✓ Saved')));
}
export function renderEditor() {
  const ed = $('editor');
  if (dock) return;
  const p = V.panel;
  if (p && p.mode === 'edit' && !setup.destinations.some(d => d.id === p.id) && setup.loaded) V.panel = null;
  hide(ed, !V.panel);
  if (!V.panel) return;
  // Typing is never interrupted by a redraw.
  if (document.activeElement && ed.contains(document.activeElement) && document.activeElement.matches('input[type=text], input[type=password]')) return;
  const d = p.mode === 'edit' ? setup.destinations.find(x => x.id === p.id) : null;
  const st = d ? destState(d) : null;
  const locked = d && (st[0] === Kind.Sending || st[0] === Kind.Connecting);
  const key = JSON.stringify([p, d, st && st[0], setup.encoders, setup.recordFolder]);
  rebuild(ed, key, () => p.mode === 'add' ? addForm(p) : editForm(p, d, locked));
}
function recordFields(p, d, locked, onChange) {
  const rec = d ? d.record || {} : { folder: p.folder, format: p.format, include_delay: p.includeDelay };
  const folder = h('input', { type: 'text', 'aria-label': 'Folder', placeholder: setup.recordFolder, spellcheck: 'false' });
  folder.value = rec.folder || '';
  const fmt = h('select', { 'aria-label': 'Format' }, h('option', { value: 'mp4' }, "MP4 (crash-safe, like OBS's Hybrid MP4)"), h('option', { value: 'mkv' }, 'MKV'));
  fmt.value = rec.format || (d ? 'mkv' : 'mp4');
  const inc = h('input', { type: 'checkbox', 'aria-label': 'Include the delay (record what viewers see)' });
  inc.checked = !!rec.include_delay;
  for (const el of [folder, fmt, inc]) if (locked) el.disabled = true;
  folder.addEventListener('change', () => onChange('folder', { folder: folder.value.trim(), format: fmt.value, include_delay: inc.checked }));
  folder.addEventListener('keydown', ev => { if (ev.key === 'Enter') folder.blur(); });
  fmt.addEventListener('change', () => onChange('format', { folder: folder.value.trim(), format: fmt.value, include_delay: inc.checked }));
  inc.addEventListener('change', () => onChange('include', { folder: folder.value.trim(), format: fmt.value, include_delay: inc.checked }));
  const browse = h('button', { class: 'btn small', disabled: locked ? '' : null, onclick: async () => {
    const r = await request('browse', { method: 'POST' });
    if (r && r.path) { folder.value = r.path; folder.dispatchEvent(new Event('change')); }
  } }, 'Browse');
  return [field('Folder', folder, 'folder', [browse]), field('Format', fmt, 'format'),
    h('div', { class: 'hint' }, 'What OBS sent, no re-encode. One file per start, named by date and time. A crash keeps everything up to that moment.'),
    h('label', { class: 'opt' }, inc, 'Include the delay (record what viewers see)')];
}
function serverKeyFields(p, d, locked, platform, encoder, onChange) {
  const server = h('input', { type: 'text', 'aria-label': 'Server', spellcheck: 'false',
    placeholder: serverHints[platform] || (d ? d.default_server : platformInfo(platform).server) || '' });
  server.value = d ? d.server || '' : p.server;
  const keyInput = h('input', { type: p.showKey ? 'text' : 'password', 'aria-label': 'Stream key', autocomplete: 'off', spellcheck: 'false', placeholder: keyPlaceholder(d, encoder) });
  keyInput.value = d ? p.key || '' : p.key;
  for (const el of [server, keyInput]) {
    if (locked) el.disabled = true;
    el.addEventListener('keydown', ev => { if (ev.key === 'Enter') el.blur(); });
  }
  server.addEventListener('change', () => onChange('server', server.value.trim()));
  keyInput.addEventListener('change', () => onChange('key', keyInput.value.trim()));
  const eye = h('button', { class: 'mini', 'aria-label': p.showKey ? 'Hide key' : 'Show key', onclick: () => {
    p.showKey = !p.showKey; keyInput.type = p.showKey ? 'text' : 'password'; eye.setAttribute('aria-label', p.showKey ? 'Hide key' : 'Show key');
  } }, svgIcon('eye'));
  return [field('Server', server, 'server'), field('Stream key', keyInput, 'key', [eye])];
}
function addForm(p) {
  const plats = h('div', { class: 'plats', role: 'radiogroup', 'aria-label': 'Platform' }, ...setup.platforms.map(({ id: pl, name }) => h('button', {
    class: pl === p.platform ? 'sel' : '', role: 'radio', 'aria-checked': String(pl === p.platform), onclick: () => { p.platform = pl; renderEditor(); } }, name)));
  const srcs = h('div', { class: 'srclist' }, ...allSources().map(s => {
    const r = h('input', { type: 'radio', name: 'addsrc', value: srcKey(s) });
    r.checked = srcKey(s) === p.source;
    r.addEventListener('change', () => { p.source = srcKey(s); });
    return h('label', {}, r, srcTitle(s), h('span', { class: 'd' }, srcDesc(s)));
  }));
  const s = allSources().find(x => srcKey(x) === p.source);
  const encoder = s ? s.enc.name : 'main';
  const fields = p.platform === 'record'
    ? recordFields(p, null, false, (f, rec) => { p.folder = rec.folder; p.format = rec.format; p.includeDelay = rec.include_delay; })
    : serverKeyFields(p, null, false, p.platform, encoder, (f, v) => { p[f] = v; });
  return [h('h3', {}, 'Add destination', h('span', { class: 'spacer' }), h('button', { class: 'mini', 'aria-label': 'Close', onclick: hidePanel }, '×')),
    h('div', { class: 'ed-field' }, h('label', {}, 'Platform'), plats),
    h('div', { class: 'ed-field' }, h('label', {}, 'Source'), srcs),
    ...fields,
    h('div', { class: 'row' }, h('button', { class: 'btn primary', onclick: () => submitAdd(p) }, 'Add'))];
}
async function submitAdd(p) {
  // Fields hold what was typed even before they lost the focus.
  for (const el of $('editor').querySelectorAll('input[type=text], input[type=password]')) el.dispatchEvent(new Event('change'));
  const s = allSources().find(x => srcKey(x) === p.source);
  const body = { platform: p.platform, source: s ? { encoder: s.enc.name, pick: s.pick } : { encoder: 'main', pick: '' }, server: p.server || '', key: p.key || '' };
  if (p.platform === 'record') body.record = { folder: p.folder || '', include_delay: !!p.includeDelay, format: p.format || 'mp4' };
  const r = await post('destinations', body);
  if (!r) return;
  toast(platformInfo(p.platform).name + ' added');
  V.panel = null;
  refresh();
}
function editForm(p, d, locked) {
  if (!d) return [];
  const s = destSource(d);
  const onChange = (f, v) => {
    if (f === 'server') { if (v !== (d.server || '')) saveField(d.id, 'server', { server: v }); }
    else if (f === 'key') { if (v !== (p.key || '')) { p.key = v; saveField(d.id, 'key', { key: v }); } }
    else {
      const was = d.record || {};
      if (v.folder !== (was.folder || '') || v.format !== (was.format || 'mkv') || v.include_delay !== !!was.include_delay) saveField(d.id, f, { record: v });
    }
  };
  const fields = d.platform === 'record' ? recordFields(p, d, locked, onChange) : serverKeyFields(p, d, locked, d.platform, (d.source || {}).encoder, onChange);
  const auto = h('input', { type: 'checkbox', 'aria-label': 'Start when OBS goes live' });
  auto.checked = !d.manual;
  auto.addEventListener('change', () => saveField(d.id, 'manual', { manual: !auto.checked }));
  const extra = [];
  if (d.platform === 'twitch' && s && !s.pick && ebOffered(s.enc)) {
    const eb = h('input', { type: 'checkbox' }); eb.checked = !!s.enc.enhanced;
    eb.addEventListener('change', () => setEncoder(s.enc, eb.checked, eb.checked && s.enc.vertical));
    extra.push(h('label', { class: 'opt' }, eb, 'Twitch Enhanced Broadcasting'));
    if (s.enc.enhanced) {
      const vc = h('input', { type: 'checkbox' }); vc.checked = !!s.enc.vertical;
      vc.addEventListener('change', () => setEncoder(s.enc, true, vc.checked));
      extra.push(h('label', { class: 'opt' }, vc, 'With a vertical canvas'));
    }
  }
  const inuse = inUse(destState(d)[0]);
  return [h('h3', {}, h('span', { class: 'badge b-' + d.platform }, badgeText[d.platform] || 'RTMP'), d.name, h('span', { class: 'spacer' }),
    h('button', { class: 'mini', 'aria-label': 'Remove', tip: inuse ? 'Stop first' : 'Remove', disabled: inuse ? '' : null, onclick: () => removeDest(d) }, svgIcon('trash')),
    h('button', { class: 'mini', 'aria-label': 'Close', onclick: hidePanel }, '×')),
    locked ? h('div', { class: 'note' }, 'Stop to edit') : null,
    ...fields, ...extra,
    h('label', { class: 'opt' }, auto, 'Start when OBS goes live', h('span', { class: 'saved' + (p.saved === 'manual' ? ' on' : '') }, '✓ Saved'))];
}
async function removeDest(d) {
  if (await post('destinations/remove', { id: d.id })) { toast('Removed'); V.panel = null; }
  refresh();
}
// "#dest=<id>" opens that destination's editor once the setup is known.
function followDeepLink() {
  const m = /^#dest=(.*)$/.exec(location.hash);
  if (!m || !setup.loaded) return;
  history.replaceState(null, '', location.pathname + location.search);
  const id = decodeURIComponent(m[1].replace(/\+/g, ' '));
  if (setup.destinations.some(d => d.id === id)) showEdit(id);
}

export function init() {
  on('openAdd', showAdd);
  on('openPanel', showEdit);
  on('closePanel', hidePanel);
  on('setup', followDeepLink);
  addEventListener('hashchange', followDeepLink);
}
