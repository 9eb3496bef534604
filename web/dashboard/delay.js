// The delay card: the switch, the reading, the length and the alarm.
import { dock, post, send, toast } from './api.js';
import { $, attr, cls, h, hide, memo, rebuild, style, text, wrote } from './dom.js';
import { dataRateMB, destTitle, dur, isLive, lengthRange, sizeText } from './state.js';
import { changed, S, setup } from './store.js';
import { OutState } from './words.js';

function delayLook() {
  if (S.state === 'starting' || S.outputs.some(o => o.live_in_s > 0)) return 'building';
  if (S.state === 'on') return 'on';
  if (S.state === 'catching') return 'catching';
  return 'off';
}
// How the delay builds and goes off, as stored: the delay screen or slower,
// and the speed change in percent.
function buildMode() { return (setup.general && setup.general.build_mode) || 'screen'; }
function speedPct() { return (setup.general && setup.general.speed_change_pct) || 7; }
// "4 min 10 s", "40 s".
function leftText(s) {
  s = Math.max(0, Math.round(s));
  return s < 60 ? s + ' s' : Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
}
function bigNumber(n) {
  n = Math.max(0, Math.round(n));
  if (n < 60) return [String(n), 's'];
  return [Math.floor(n / 60) + ':' + String(n % 60).padStart(2, '0'), 'min'];
}
let downSince = new Map();
let alarmTimer = 0;
export function renderDelay() {
  const look = delayLook();
  const card = $('delay');
  for (const l of ['off', 'building', 'on', 'catching']) cls(card, l, l === look);
  let before = '', n = null, after = '', pulse = false, bar = 0, ramp = '';
  // The speed the stream plays at while the delay builds or goes off by it.
  const pct = Math.round(Math.abs(1 - S.speed) * 100);
  if (look === 'building' && S.speed < 1) {
    before = 'Viewers are'; n = S.delayExact; after = 'behind'; bar = S.length > 0 ? S.delayExact / S.length : 0;
    ramp = 'Building ' + S.delayExact.toFixed(1) + ' of ' + S.length + ' s, ' + leftText(S.left) + ' left at ' + pct + ' % slower';
  } else if (look === 'building') {
    const B = Math.max(0, ...S.outputs.map(o => o.live_in_s || 0));
    let got, of;
    if (B > 0) { got = Math.max(0, Math.round(S.delay - B)); of = S.delay; } else { got = Math.max(0, Math.round(S.length - S.left)); of = S.length; }
    before = 'Viewers are'; n = got; after = 'behind'; bar = of > 0 ? got / of : 0;
  } else if (look === 'on') {
    before = isLive() ? 'Viewers are' : 'Viewers will be'; n = S.delay; after = 'behind'; pulse = isLive();
  } else if (look === 'catching' && S.speed > 1) {
    before = 'Speeding up, live in'; n = S.left; bar = S.length > 0 ? S.delayExact / S.length : 0;
    ramp = 'Viewers are ' + S.delayExact.toFixed(1) + ' s behind, playing ' + pct + ' % faster';
  } else if (look === 'catching') {
    before = 'Catching up, live in'; n = S.left; bar = S.left / Math.max(S.delay, S.left, 1);
  } else {
    before = isLive() ? 'Delay off, viewers see you live' : 'Delay off, viewers will see you live';
  }
  const [num, unit] = n == null ? ['', ''] : bigNumber(n);
  rebuild($('reading'), [look, before, num, unit, after, pulse].join('|'), () => {
    const kids = [];
    if (pulse) kids.push(h('span', { class: 'pulse' }));
    kids.push(h('span', {}, before));
    if (n != null) kids.push(h('span', { class: 'big' }, num, h('small', {}, unit)));
    if (after) kids.push(h('span', {}, after));
    return kids;
  });
  text($('rampNote'), ramp);
  hide($('rampNote'), !ramp);
  style($('delayBar'), 'width', (look === 'building' || look === 'catching' ? Math.min(100, bar * 100).toFixed(1) : 0) + '%');

  const on = look === 'building' || look === 'on';
  cls($('switch'), 'on', on);
  text($('switchText'), on ? 'ON' : 'OFF');
  let tip;
  const leaving = S.offMode === 'catchup' || S.offMode === 'speedup';
  const offWords = S.offMode === 'speedup' ? 'Off = play ' + speedPct() + ' % faster until live' : 'Off = catch up, then live';
  if (look === 'catching') tip = leaving ? (S.speed > 1 ? 'Speeding up' : 'Catching up') + '. Pick Cut, then press: live now' : 'Press: cut to live now';
  else if (on) tip = leaving && isLive() && (look === 'on' || (S.offMode === 'speedup' && S.speed < 1)) ? offWords : 'Off = cut to live';
  else if (buildMode() === 'stretch') tip = 'On: play ' + speedPct() + ' % slower until ' + dur(S.length) + ' behind';
  else tip = 'On: delay screen, then ' + dur(S.length) + ' behind';
  attr($('switch'), 'data-tip', tip);
  cls($('modeCut'), 'sel', !leaving);
  cls($('modeCatch'), 'sel', S.offMode === 'catchup');
  cls($('modeSpeed'), 'sel', S.offMode === 'speedup');
  cls($('buildScreen'), 'sel', buildMode() !== 'stretch');
  cls($('buildStretch'), 'sel', buildMode() === 'stretch');
  attr($('buildStretch'), 'data-tip', 'On = play ' + speedPct() + ' % slower until it is built, nothing hidden');
  attr($('modeSpeed'), 'data-tip', 'Off = play ' + speedPct() + ' % faster until live, nothing cut');
  // One press, no question asked: what must not air has seconds to go. A
  // delay that builds by slowing down holds what it has built so far.
  const canDump = look === 'on' || (look === 'building' && S.speed < 1 && S.delay >= 1);
  hide($('dumpBtn'), !canDump);
  attr($('dumpBtn'), 'data-tip', 'Cut the last ' + Math.min(10, S.delay) + ' s before viewers see it');
  const cut = canDump && S.dump > 0 ? S.dump + ' s cut' : '';
  text($('dumpNote'), cut);
  const afterDump = (setup.general && setup.general.rebuild_mode) || 'screen';
  attr($('dumpNote'), 'data-tip', afterDump === 'stretch' ? 'Viewers go straight on, then it slows down until the delay is whole'
    : afterDump === 'none' ? 'Viewers go straight on, the delay shorter by it' : 'Viewers get the delay screen there');
  hide($('dumpNote'), !cut);

  if (setup.limits) attr($('lenBox'), 'data-tip', lengthRange());
  const lenInput = $('lenValue');
  if (document.activeElement !== lenInput) {
    const unit = S.unit || 1;
    const v = String(Math.round(S.length / unit * 100) / 100);
    if (memo(lenInput, 'v', v)) { lenInput.value = v; wrote(); }
    if (memo($('lenUnit'), 'v', String(unit))) { $('lenUnit').value = String(unit); wrote(); }
  }

  // The drive cost note.
  const g = setup.general;
  let note = '';
  if (!dock && g && !g.drive_only && S.length * dataRateMB() > g.ram_cap_mb) note = sizeText(S.length * dataRateMB() * 1e6) + ' on your drive';
  text($('driveNote'), note);
  hide($('driveNote'), !note);

  // The alarm, once outputs have been down for 3 s.
  const now = Date.now();
  const next = new Map();
  let fresh = false;
  for (const o of S.outputs) {
    if (o.state !== OutState.Down) continue;
    if (downSince.has(o.name)) next.set(o.name, downSince.get(o.name)); else { next.set(o.name, now); fresh = true; }
  }
  downSince = next;
  if (fresh) { clearTimeout(alarmTimer); alarmTimer = setTimeout(changed, 3050); }
  const longDown = S.outputs.filter(o => o.state === OutState.Down && now - downSince.get(o.name) >= 3000);
  let alarm = '', soft = false;
  if (longDown.length) {
    const active = S.outputs.filter(o => o.state !== OutState.Stopped && o.state !== OutState.NotSetUp && o.destination);
    if (active.every(o => longDown.includes(o))) alarm = 'No destination is getting your stream. OBS still says live. Retrying...';
    else {
      soft = true;
      alarm = longDown.map(o => destTitle(o.destination)).join(', ') + ' ' + (longDown.length === 1 ? "isn't" : "aren't") + ' getting your stream. The others are fine.';
    }
  }
  text($('alarm'), alarm);
  cls($('alarm'), 'soft', soft);
  hide($('alarm'), !alarm);
}

async function setOffMode(mode) {
  const before = S.offMode;
  S.offMode = mode;
  changed();
  if (!(await post('general', { off_mode: mode }))) { S.offMode = before; changed(); }
}
async function setBuildMode(mode) {
  if (!setup.general) return;
  const before = setup.general.build_mode;
  setup.general.build_mode = mode;
  changed();
  if (!(await post('general', { build_mode: mode }))) { setup.general.build_mode = before; changed(); }
}
function sendLength() {
  const raw = $('lenValue').value.trim().replace(',', '.');
  const unit = Number($('lenUnit').value) || 1;
  const v = Number(raw);
  if (!raw || !isFinite(v)) { memo($('lenValue'), 'v', null); renderDelay(); return; }
  let s = Math.round(v * unit);
  // Before the setup is known the server is left to refuse a length out of range.
  const l = setup.limits && setup.limits.delay_s;
  if (l && (s < l.min || s > l.max)) { s = Math.min(l.max, Math.max(l.min, s)); toast(lengthRange()); }
  S.length = s;
  send('length/' + s);
  memo($('lenValue'), 'v', null);
}

export function init() {
  $('switch').addEventListener('click', () => {
    const look = delayLook();
    if (look === 'catching' && S.offMode === 'catchup') { toast('Catching up. Pick Cut to go live now'); return; }
    if (look === 'catching' && S.offMode === 'speedup') { toast('Speeding up. Pick Cut to go live now'); return; }
    send(look === 'building' || look === 'on' || look === 'catching' ? 'off' : 'on');
  });
  $('dumpBtn').addEventListener('click', async () => {
    if (await send('dump')) toast('Cut the last ' + Math.min(10, S.delay) + ' s');
  });
  $('modeCut').addEventListener('click', () => setOffMode('cut'));
  $('modeCatch').addEventListener('click', () => setOffMode('catchup'));
  $('modeSpeed').addEventListener('click', () => setOffMode('speedup'));
  $('buildScreen').addEventListener('click', () => setBuildMode('screen'));
  $('buildStretch').addEventListener('click', () => setBuildMode('stretch'));
  $('lenValue').addEventListener('change', () => { sendLength(); });
  $('lenValue').addEventListener('keydown', e => { if (e.key === 'Enter') $('lenValue').blur(); });
  $('lenValue').addEventListener('blur', () => { memo($('lenValue'), 'v', null); renderDelay(); });
  $('lenUnit').addEventListener('change', () => { S.unit = Number($('lenUnit').value); memo($('lenValue'), 'v', null); renderDelay(); });
}
