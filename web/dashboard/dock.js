// The OBS dock: the same page, compact, with a plain list of destinations.
import { openDashboard, startOutput } from './api.js';
import { $, h, hide, rebuild } from './dom.js';
import { badgeText, destState, encoderTitle, isLive, outputOf, platformInfo, rateText, sizeText } from './state.js';
import { S, setup } from './store.js';
import { Kind } from './words.js';

function destRow(d, st, right) {
  return h('div', { class: 'dest k-' + st[0] },
    h('span', { class: 'sdot' }),
    h('span', { class: 'badge b-' + d.platform }, badgeText[d.platform] || 'RTMP'),
    h('span', { class: 'name' }, d.name || platformInfo(d.platform).name || d.id),
    right === undefined ? h('span', { class: 'st' }, st[1]) : right);
}

export function renderDockList() {
  const list = $('dockList');
  hide(list, false);
  hide($('setupGrid'), true); hide($('adders'), true); hide($('tiles'), true);
  const parts = [];
  if (!isLive()) {
    rebuild(list, 'offline', () => [h('div', { class: 'empty' }, 'Destinations start when OBS goes live')]);
    return;
  }
  for (const input of S.inputs) {
    const e = setup.encoders.find(x => x.name === input.name) || { name: input.name };
    const picks = e.vertical ? ['', 'vertical'] : [''];
    for (const pick of picks) {
      const title = encoderTitle(e) + (pick ? ' vertical' : e.enhanced ? ' horizontal' : '');
      const dests = setup.destinations.filter(d => (d.source || {}).encoder === e.name && ((d.source || {}).pick || '') === pick);
      parts.push({ title, rate: e.enhanced ? '' : rateText(input.in_mbps), dests: dests.map(d => ({ d, st: destState(d), o: outputOf(d) })) });
    }
  }
  const key = JSON.stringify(parts.map(p => [p.title, p.rate, p.dests.map(x => [x.d.id, x.d.name, x.st, x.o && x.o.bytes_out])]).concat(setup.destinations.length));
  rebuild(list, key, () => {
    const out = [];
    for (const p of parts) {
      out.push(h('div', { class: 'src' }, h('span', {}, p.title), h('span', {}, p.rate)));
      for (const x of p.dests) {
        let right;
        if (x.st[0] === Kind.Sending) right = x.d.platform === 'record' && x.o && x.o.bytes_out ? h('span', { class: 'st' }, sizeText(x.o.bytes_out)) : h('span');
        else if (x.st[0] === Kind.Failed) right = h('button', { class: 'btn small', onclick: () => openDashboard(x.d.id) }, 'Edit');
        else if (x.st[0] === Kind.Stopped) right = h('button', { class: 'btn small', onclick: () => startOutput(x.d.id) }, 'Start');
        out.push(destRow(x.d, x.st, right));
      }
    }
    if (setup.destinations.length < 2) out.push(h('div', { class: 'row' }, h('button', { class: 'btn small', onclick: () => openDashboard('') }, 'Add destination')));
    return out;
  });
}

// The header keeps what the dock's narrow frame needs, in one row.
export function init() {
  document.body.classList.add('dock');
  const head = document.querySelector('header');
  head.querySelector('.spacer').remove();
  for (const id of ['livePill', 'ratePill', 'testPill', 'updReady']) head.append($(id));
  head.append(h('span', { class: 'spacer' }), $('openDash'));
  $('openDash').addEventListener('click', () => openDashboard(''));
}
