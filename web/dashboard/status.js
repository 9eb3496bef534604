// The live status card: what each destination gets now.
import { startOutput } from './api.js';
import { $, cls, h, hide, rebuild, text } from './dom.js';
import { bothTracks, failureText, sourcesOf, srcDesc, srcTitle } from './sources.js';
import { badgeText, destState, encoderTitle, isLive, rateText } from './state.js';
import { openPanel, S, setup, V } from './store.js';
import { Kind } from './words.js';

export function renderStatus() {
  const card = $('statusCard');
  const show = setup.destinations.length > 0 || !!V.panel;
  hide(card, !show);
  if (!show) return;
  const live = isLive();
  const encs = live ? setup.encoders.filter(e => S.inputs.some(i => i.name === e.name))
    : setup.encoders.filter(e => setup.destinations.some(d => (d.source || {}).encoder === e.name));
  const rows = encs.map(e => {
    const input = S.inputs.find(i => i.name === e.name);
    return { e, rate: input ? rateText(input.in_mbps) : '', advice: input ? input.advice || '' : '', srcs: sourcesOf(e).map(s => ({ s, desc: srcDesc(s),
      dests: setup.destinations.filter(d => (d.source || {}).encoder === e.name && ((d.source || {}).pick || '') === s.pick).map(d => ({ d, st: destState(d) })) })) };
  });
  const key = JSON.stringify([live, rows.map(r => [r.e, r.rate, r.advice, r.srcs.map(x => [x.desc, x.dests.map(y => [y.d, y.st])])])]);
  text($('statusPill'), live ? 'LIVE' : 'OFFLINE');
  cls($('statusPill'), 'live', live);
  rebuild($('statusBody'), key, () => rows.map(r => {
    const parts = [];
    if (r.e.enhanced) parts.push(h('div', { class: 'st-src' }, h('span', { class: 'grow' }, 'One Twitch connection, both tracks'), h('span', {}, r.rate)));
    for (const x of r.srcs) {
      parts.push(h('div', { class: 'st-src' }, h('span', { class: 'grow' }, srcTitle(x.s) + (x.desc ? ' · ' + x.desc : '')), h('span', {}, r.e.enhanced ? '' : r.rate)));
      for (const y of x.dests) parts.push(statusRow(y.d, y.st));
      if (x.s.pick === 'vertical') {
        for (const d of setup.destinations.filter(bothTracks).filter(d => (d.source || {}).encoder === r.e.name)) {
          parts.push(h('div', { class: 'st-row k-' + destState(d)[0] }, h('span', { class: 'sdot' }), h('span', { class: 'badge b-twitch' }, 'TW'),
            h('span', { class: 'name' }, d.name, h('span', { class: 'sub' }, 'second track, same connection'))));
        }
      }
    }
    const advice = r.advice ? h('div', { class: 'st-advice', role: 'note' }, r.advice) : null;
    return h('div', { class: 'st-enc' }, h('div', { class: 'enc-title' }, encoderTitle(r.e)), advice, ...parts);
  }));
}
function statusRow(d, st) {
  let sub = '';
  if (d.platform === 'record') sub = (d.record || {}).include_delay ? 'with the delay' : 'no delay, what OBS sent';
  else if (bothTracks(d)) sub = 'main track';
  if (st[0] === Kind.Failed) sub = failureText(d);
  let right = h('span', { class: 'st' }, st[1]);
  if (st[0] === Kind.Failed) right = h('button', { class: 'btn small', onclick: () => openPanel(d.id) }, 'Edit');
  else if (st[0] === Kind.Stopped) right = h('button', { class: 'btn small', onclick: () => startOutput(d.id) }, 'Start');
  return h('div', { class: 'st-row k-' + st[0] }, h('span', { class: 'sdot' }), h('span', { class: 'badge b-' + d.platform }, badgeText[d.platform] || 'RTMP'),
    h('span', { class: 'name' }, d.name, sub ? h('span', { class: 'sub' }, sub) : null), right);
}
