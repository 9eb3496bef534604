// An encoder's sources (its horizontal and vertical pictures) and what each
// destination takes from them.
import { encoderTitle, outputOf, platformInfo } from './state.js';
import { S, setup } from './store.js';
import { Kind } from './words.js';

export function sourcesOf(e) { return e.vertical ? [{ enc: e, pick: '' }, { enc: e, pick: 'vertical' }] : [{ enc: e, pick: '' }]; }
export function allSources() {
  const list = [];
  for (const e of setup.encoders) list.push(...sourcesOf(e));
  return list;
}
export function srcKey(s) { return s.pick ? s.enc.name + ':' + s.pick : s.enc.name; }
export function srcTitle(s) { return encoderTitle(s.enc) + (s.pick === 'vertical' ? ' vertical' : s.enc.enhanced ? ' horizontal' : ''); }
function tracksOf(e) {
  const input = S.inputs.find(i => i.name === e.name);
  if (input && input.tracks && input.tracks.length) return input.tracks;
  return (setup.seen[e.name] || {}).tracks || [];
}
function trackOf(s) {
  const tracks = tracksOf(s.enc).filter(t => t.height);
  const area = t => (t.width || 0) * t.height;
  const fit = tracks.filter(t => s.pick === 'vertical' ? t.height > (t.width || 0) : (t.width || 0) >= t.height).sort((a, b) => area(b) - area(a));
  if (fit.length) return fit[0];
  return s.pick === 'vertical' ? null : tracksOf(s.enc)[0] || null;
}
export function srcDesc(s) {
  const t = trackOf(s);
  if (!t) return S.inputs.some(i => i.name === s.enc.name) ? 'coming in' : setup.seen[s.enc.name] ? '' : 'not seen yet';
  const codec = t.codec === 'H264' ? 'H.264' : t.codec;
  return codec + (t.width ? ' ' + t.width + 'x' + t.height : '');
}
export function destSource(d) {
  const e = setup.encoders.find(x => x.name === (d.source || {}).encoder);
  return e ? { enc: e, pick: (d.source || {}).pick || '' } : null;
}
export function bothTracks(d) {
  const s = destSource(d);
  return d.platform === 'twitch' && s && !s.pick && s.enc.enhanced && s.enc.vertical;
}
export function codecWarning(d) {
  const s = destSource(d);
  const t = s && trackOf(s);
  if (!t) return '';
  const ok = { tiktok: ['H264', 'H.264', 'HEVC', 'H265'], kick: ['H264', 'H.264'] }[d.platform];
  if (!ok || ok.includes(t.codec)) return '';
  return platformInfo(d.platform).name + ' only supports ' + (d.platform === 'tiktok' ? 'H.264 and HEVC' : 'H.264') + ', not ' + t.codec;
}
export function failureText(d) {
  if (d.platform === 'record') return 'Recording not working: check the folder and free space';
  if (d.needs_key) return 'Needs its own stream key';
  const o = outputOf(d);
  // The cause that was seen, where the relay could tell it.
  if (!codecWarning(d) && o && o.server_not_found) return "Server not found: check the internet connection and the server's address";
  return codecWarning(d) || 'Connection not working: check server and stream key';
}
export const inUse = kind => kind === Kind.Sending || kind === Kind.Connecting || kind === Kind.Reconnecting;
export function ebOffered(e) {
  if (e.enhanced) return true;
  const feedsTwitch = setup.destinations.some(d => d.platform === 'twitch' && (d.source || {}).encoder === e.name);
  return feedsTwitch && !setup.encoders.some(x => x.name !== e.name && x.enhanced);
}
