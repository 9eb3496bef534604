// What follows from the state in the store: titles, states and texts the
// cards share.
import { S, setup } from './store.js';
import { Kind, OutState } from './words.js';

// A platform of the table the settings document carries: id, name and default server.
export function platformInfo(id) { return setup.platforms.find(p => p.id === id) || {}; }
export const badgeText = { twitch: 'TW', youtube: 'YT', shorts: 'SH', tiktok: 'TT', kick: 'K', custom: 'RTMP', record: 'REC' };

export function dur(s) {
  s = Math.round(s);
  if (s < 60) return s + 's';
  if (s % 60 === 0) return s / 60 + ' min';
  return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
}
// The delay lengths Lagwell takes, as the page says them: "5 s to 10 min".
export function lengthRange() { const l = setup.limits.delay_s; return l.min + ' s to ' + dur(l.max); }
export function sizeText(bytes) { return bytes >= 1e9 ? (bytes / 1e9).toFixed(1) + ' GB' : Math.round(bytes / 1e6) + ' MB'; }
export function memText(mb) { return mb >= 1024 ? (mb / 1024).toFixed(1) + ' GB' : Math.round(mb) + ' MB'; }
export function rateText(r) { return r === 0 ? '' : (r < 10 ? r.toFixed(1) : Math.round(r)) + ' Mb/s'; }
export function dataRateMB() {
  const sum = S.inputs.reduce((a, i) => a + (i.in_mbps || 0), 0);
  return (sum || 44) / 8;
}
export function isLive() { return S.inputs.length > 0; }
export function encoderTitle(e) {
  if (e.label) return e.label;
  if (e.name === 'main') return 'Main';
  const t = e.name.replace(/-/g, ' ');
  return t.charAt(0).toUpperCase() + t.slice(1);
}
export function outputOf(d) {
  const live = new Set(S.inputs.map(i => i.name));
  let found = null;
  for (const o of S.outputs) {
    if (o.destination !== d.id) continue;
    if (!found || live.has(o.input)) found = o;
  }
  return found;
}
export function destState(d) {
  const o = outputOf(d);
  const encLive = S.inputs.some(i => i.name === (d.source || {}).encoder);
  if (d.needs_key && (!o || o.state === OutState.NotSetUp || o.state === OutState.Stopped)) return [Kind.Failed, 'needs its own stream key'];
  if (!o) {
    if (encLive) return [Kind.Idle, 'starting'];
    if (d.manual) return [Kind.Stopped, 'stopped'];
    return [Kind.Idle, 'starts when OBS goes live'];
  }
  switch (o.state) {
    case OutState.Sending:
      if (o.stalled) return [Kind.Reconnecting, 'stalled'];
      return [Kind.Sending, d.platform === 'record' ? 'recording' + (o.bytes_out ? ', ' + sizeText(o.bytes_out) : '') : 'sending'];
    case OutState.Waiting: return [Kind.Connecting, o.live_in_s ? 'starts in ' + Math.ceil(o.live_in_s) + 's' : (o.last_error || 'connecting')];
    case OutState.Down: return o.failed ? [Kind.Failed, 'not working'] : [Kind.Reconnecting, 'reconnecting'];
    case OutState.NotSetUp: return [Kind.Failed, 'not working'];
    case OutState.Stopped: return [Kind.Stopped, 'stopped'];
    default: return [Kind.Idle, o.state];
  }
}
export function destTitle(id) {
  const d = setup.destinations.find(x => x.id === id);
  return d ? d.name : id;
}
