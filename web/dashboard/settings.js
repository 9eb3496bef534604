// The settings dialog: memory and drive, OBS, updates, closing and reset.
import { base, copy, kept, post, request, toast } from './api.js';
import { $, attr, cls, hide, text } from './dom.js';
import { dataRateMB, dur, memText } from './state.js';
import { checkUpdate, keptCleared, on, refresh, S, setup } from './store.js';

let statusPoll = 0;
async function pollStatus() {
  let s;
  try { s = await (await fetch(base + '/status')).json(); } catch (e) { return; }
  const st = s.storage || {};
  text($('memLine'), st.drive_error ? 'The drive failed: ' + st.drive_error + '. The delay stays in RAM, past the cap, until the drive works again.'
    : st.drive_too_slow ? "The drive couldn't keep up, some of the delay stayed in RAM. Try a faster drive."
    : 'Right now: ' + memText((st.ram_used || 0) / 1048576) + ' in RAM, ' + memText((st.disk_used || 0) / 1048576) + ' on the drive.');
}
function ramHint(mb) {
  const measured = S.inputs.reduce((a, i) => a + (i.in_mbps || 0), 0) > 0;
  const secs = Math.max(5, Math.floor(mb / dataRateMB() / 5) * 5);
  return 'Delays up to ' + dur(secs) + ' stay in RAM ' + (measured ? 'at your current bitrates' : 'at about 44 Mb/s') + '. Longer ones use the drive.';
}
export function renderSettings() {
  const g = setup.general;
  if (!g) return;
  const focused = document.activeElement;
  if (focused !== $('driveOnly')) $('driveOnly').checked = g.drive_only;
  // The slider's range comes with the setup; set before the value, which it bounds.
  const r = setup.limits.ram_slider_mb;
  for (const a of ['min', 'max', 'step']) attr($('ramCap'), a, String(r[a]));
  if (focused !== $('ramCap')) $('ramCap').value = Math.min(r.max, Math.max(r.min, Math.round(g.ram_cap_mb / r.step) * r.step));
  text($('ramText'), memText(Number($('ramCap').value)));
  text($('ramHint'), ramHint(Number($('ramCap').value)));
  hide($('ramRow'), g.drive_only);
  if (focused !== $('folder')) $('folder').value = g.buffer_folder || '';
  $('testMode').checked = setup.test;
  $('logWindow').checked = g.window_open;
  $('daily').checked = g.update_check;
  if (focused !== $('speedPct')) $('speedPct').value = String(g.speed_change_pct);
  for (const [id, mode] of [['rebuildScreen', 'screen'], ['rebuildStretch', 'stretch'], ['rebuildNone', 'none']]) cls($(id), 'sel', g.rebuild_mode === mode);
  text($('speedHint'), speedHint(g.speed_change_pct, S.length));
  text($('updVersion'), S.version === 'dev' || !S.version ? 'Lagwell dev build' : 'Lagwell ' + S.version);
}
// What the speed change means for the delay in force: how long building it takes.
function speedHint(pct, length) {
  const s = Math.round(length / (pct / 100));
  return 'A ' + length + ' s delay builds in ' + (s < 60 ? s + ' s' : Math.floor(s / 60) + ' min ' + (s % 60) + ' s') + ' at ' + pct + ' %';
}
async function saveGeneral(change) {
  if (await post('general', change)) { toast('Saved'); refresh(); } else refresh();
}

export function init() {
  on('setup', renderSettings);
  $('cog').addEventListener('click', () => {
    renderSettings();
    $('settings').showModal();
    pollStatus();
    statusPoll = setInterval(pollStatus, 1000);
  });
  $('settings').addEventListener('close', () => { clearInterval(statusPoll); hide($('confirmReset'), true); document.body.append($('toast')); });
  $('settingsX').addEventListener('click', () => $('settings').close());
  $('driveOnly').addEventListener('change', e => saveGeneral({ drive_only: e.target.checked }));
  $('ramCap').addEventListener('input', e => { text($('ramText'), memText(Number(e.target.value))); text($('ramHint'), ramHint(Number(e.target.value))); });
  $('ramCap').addEventListener('change', e => saveGeneral({ ram_cap_mb: Number(e.target.value) }));
  $('folder').addEventListener('change', e => saveGeneral({ buffer_folder: e.target.value.trim() }));
  $('browse').addEventListener('click', async () => {
    const r = await request('browse', { method: 'POST' });
    if (r && r.path) { $('folder').value = r.path; $('folder').dispatchEvent(new Event('change')); }
  });
  $('driveTest').addEventListener('click', async () => {
    text($('driveLine'), 'Testing, writing 128 MB...');
    let res;
    try { res = await fetch(base + '/drive/test', { method: 'POST' }); } catch (e) { text($('driveLine'), ''); toast('Relay not running'); return; }
    if (!res.ok) { text($('driveLine'), (await res.text()).trim()); return; }
    const r = await res.json();
    const need = (dataRateMB() * 1.5).toFixed(1);
    text($('driveLine'), Math.round(r.write_mbps) + ' MB/s write, ' + Math.round(r.free_gb) + ' GB free. ' +
      (r.write_mbps >= dataRateMB() * 1.5 ? 'Good to go, a delay needs about ' + need + ' MB/s.' : 'Too slow for your bitrates (needs about ' + need + ' MB/s). Pick another drive.'));
  });
  $('testMode').addEventListener('change', async e => {
    const on = e.target.checked;
    if (await post('test', { on })) { toast(on ? 'Next stream: nothing is sent to platforms' : 'Test mode off'); setup.test = on; } else e.target.checked = !on;
  });
  $('logWindow').addEventListener('change', e => saveGeneral({ window_open: e.target.checked }));
  $('rebuildScreen').addEventListener('click', () => saveGeneral({ rebuild_mode: 'screen' }));
  $('rebuildStretch').addEventListener('click', () => saveGeneral({ rebuild_mode: 'stretch' }));
  $('rebuildNone').addEventListener('click', () => saveGeneral({ rebuild_mode: 'none' }));
  $('speedPct').addEventListener('change', e => {
    const v = Math.round(Number(e.target.value));
    if (!isFinite(v) || v < 2 || v > 25) { toast('Speed change must be 2 to 25 %'); renderSettings(); return; }
    saveGeneral({ speed_change_pct: v });
  });
  $('daily').addEventListener('change', e => { saveGeneral({ update_check: e.target.checked }); setTimeout(checkUpdate, 3000); });
  $('copyDock').addEventListener('click', () => copy(setup.dockUrl));
  $('copyScript').addEventListener('click', () => copy(setup.scriptPath ? setup.scriptPath.replace(/[\\/][^\\/]*$/, '') : ''));
  $('closeApp').addEventListener('click', async () => { if (await post('quit', {}, 'Relay not running')) toast('Lagwell closed'); });
  $('reset').addEventListener('click', () => hide($('confirmReset'), false));
  $('resetNo').addEventListener('click', () => hide($('confirmReset'), true));
  $('resetYes').addEventListener('click', async () => {
    const r = await post('reset', {}, 'Relay not running');
    hide($('confirmReset'), true);
    if (!r) return;
    kept.clear(k => !(k.startsWith('tile-') || k === 'overlay'));
    $('settings').close();
    toast('Fresh setup. Backup: ' + r.backup);
    keptCleared();
    refresh();
  });
}
