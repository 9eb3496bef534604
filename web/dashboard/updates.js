// Updates: the banner, the progress of an install, the check.
import { base, dock, openDashboard, post, toast } from './api.js';
import { $, attr, cls, h, hide, memo, rebuild, text } from './dom.js';
import { on } from './store.js';

let U = null, knownVersion = '', laterHidden = false, updatedShown = false, installing = false;
export async function loadUpdate() {
  let u;
  try { const r = await fetch(base + '/update'); if (!r.ok) return; u = await r.json(); } catch (e) { return; }
  if (knownVersion && u.version !== knownVersion && !u.busy) { location.reload(); return; }
  knownVersion = u.version;
  U = u;
  if (u.updated && !updatedShown) { updatedShown = true; toast('Updated to ' + u.version); }
  renderUpdate();
}
function renderUpdate() {
  const b = $('banner');
  const u = U;
  const avail = u && u.available;
  hide($('updateNow2'), !avail);
  if (avail) text($('updLine'), 'Lagwell ' + avail.version + ' is ready to install.');
  if (u && u.page) attr($('dailyLabel'), 'data-tip', 'One small file a day from ' + u.page.replace(/^https?:\/\//, '').split('/')[0] +
    '. Nothing about you is sent. Never installs by itself.');
  if (dock || installing) return;
  let key = 'none';
  if (u && u.failed) key = 'failed|' + u.failed;
  else if (avail && !laterHidden) key = 'ready|' + avail.version + '|' + avail.notes;
  hide(b, key === 'none');
  cls(b, 'failed', key.startsWith('failed'));
  rebuild(b, key, () => {
    if (key === 'none') return [];
    if (key.startsWith('failed')) {
      const t = u.failed.charAt(0).toUpperCase() + u.failed.slice(1);
      return [h('div', { class: 'grow' }, h('div', { class: 'title' }, 'Update failed'),
        h('div', { class: 'text' }, t + '. Kept ' + u.version + '. Download the new one from ' + u.page.replace(/^https?:\/\//, '') + '.'))];
    }
    return [h('div', { class: 'grow' }, h('div', { class: 'title' }, 'Update ready: Lagwell ' + avail.version), h('div', { class: 'text' }, avail.notes || '')),
      h('button', { class: 'btn primary', onclick: installUpdate }, 'Update now'),
      h('button', { class: 'btn', onclick: () => { laterHidden = true; renderUpdate(); } }, 'Later')];
  });
}
async function installUpdate() {
  installing = true;
  const b = $('banner');
  hide(b, false); cls(b, 'failed', false);
  memo(b, 'k', 'installing');
  const line = h('div', { class: 'text' }, 'Downloading, then Lagwell restarts. Your settings stay.');
  const fill = h('i');
  b.replaceChildren(h('div', { class: 'spin' }), h('div', { class: 'grow' }, h('div', { class: 'title' }, 'Updating'), line, h('div', { class: 'bar' }, fill)));
  const poll = setInterval(async () => {
    try {
      const u = await (await fetch(base + '/update')).json();
      if (u.size) {
        fill.style.width = Math.min(100, u.got / u.size * 100) + '%';
        line.textContent = u.got >= u.size ? 'Installing, then Lagwell restarts. Your settings stay.'
          : 'Downloading ' + Math.round(u.got / 1048576) + ' of ' + Math.round(u.size / 1048576) + ' MB. Your settings stay.';
      }
    } catch (e) { /* restarting */ }
  }, 400);
  const r = await post('update');
  clearInterval(poll);
  if (!r) { installing = false; memo(b, 'k', null); loadUpdate(); return; }
  line.textContent = 'Restarting...';
  const from = knownVersion, until = Date.now() + 60000;
  const wait = setInterval(async () => {
    if (Date.now() > until) { clearInterval(wait); return; }
    try { const u = await (await fetch(base + '/update')).json(); if (u.version !== from) { clearInterval(wait); location.reload(); } } catch (e) { /* not back yet */ }
  }, 1000);
}

export function init() {
  on('update', loadUpdate);
  $('updReady').addEventListener('click', () => {
    if (dock) { openDashboard(''); return; }
    laterHidden = false; renderUpdate();
  });
  $('checkNow').addEventListener('click', async () => {
    text($('updLine'), 'Checking...');
    let res;
    try { res = await fetch(base + '/update/check', { method: 'POST' }); } catch (e) { text($('updLine'), "Lagwell isn't running"); return; }
    if (!res.ok) { text($('updLine'), (await res.text()).trim()); return; }
    U = await res.json();
    laterHidden = true;
    text($('updLine'), U.available ? 'Lagwell ' + U.available.version + ' is ready to install.' : "You're up to date (" + U.version + ').');
    renderUpdate();
  });
  $('updateNow2').addEventListener('click', () => { $('settings').close(); installUpdate(); });
}
