// The flow card: encoders, their sources, the destinations they feed, the
// wires between them and dragging a wire to another end.
import { copy, dock, kept, post, startOutput, toast } from './api.js';
import { $, attr, cls, h, memo, rebuild, svgIcon, text, wrote } from './dom.js';
import { allSources, bothTracks, codecWarning, destSource, ebOffered, failureText, inUse, sourcesOf, srcDesc, srcKey, srcTitle } from './sources.js';
import { badgeText, destState, encoderTitle, isLive, outputOf, rateText } from './state.js';
import { changed, closePanel, openAdd, openPanel, refresh, S, setEncoder, setup, togglePanel, V } from './store.js';
import { Kind } from './words.js';

// The box of one destination in the flow.
function destBox(d) {
  const [kind, stText] = destState(d);
  const o = outputOf(d);
  const encLive = S.inputs.some(i => i.name === (d.source || {}).encoder);
  let action;
  if ((inUse(kind) || kind === Kind.Failed) && o && !d.needs_key) action = h('button', { class: 'btn small', tip: 'Stop sending', onclick: ev => { ev.stopPropagation(); stopOutput(d.id); } }, 'Stop');
  else if (d.needs_key) action = h('button', { class: 'btn small', disabled: '', tip: 'Add its stream key first' }, 'Start');
  else if (encLive) action = h('button', { class: 'btn small', tip: 'Start sending', onclick: ev => { ev.stopPropagation(); startOutput(d.id); } }, 'Start');
  else action = h('button', { class: 'btn small', disabled: '', tip: 'Starts when OBS goes live' }, 'Start');
  const box = h('div', { class: 'dbox k-' + kind + (V.panel && V.panel.id === d.id ? ' open' : ''), 'data-dest': d.id, role: 'button', 'aria-label': d.name,
    onclick: () => { if (Date.now() - V.lastDragEnd < 300) return; togglePanel(d.id); } },
    h('span', { class: 'port', 'data-port': d.id, tip: 'Drag to another source' }),
    h('span', { class: 'badge b-' + d.platform }, badgeText[d.platform] || 'RTMP'),
    h('span', { class: 'name' }, d.name),
    bothTracks(d) ? h('span', { class: 'tag', tip: 'Twitch gets horizontal + vertical, one connection' }, '+ vertical') : null,
    d.obs_key ? h('span', { class: 'tag', tip: 'Using stream key from OBS' }, 'OBS') : null,
    h('span', { class: 'sdot' }),
    h('span', { class: 'st' }, stText),
    h('button', { class: 'mini', 'aria-label': 'Settings of ' + d.name, onclick: ev => { ev.stopPropagation(); togglePanel(d.id); } }, svgIcon('gear')),
    action);
  const parts = [box];
  if (kind === Kind.Failed) parts.push(h('div', { class: 'strip fail' }, h('span', {}, failureText(d)), h('button', { class: 'btn small', onclick: () => openPanel(d.id) }, 'Edit')));
  else if (codecWarning(d)) parts.push(h('div', { class: 'strip warn' }, h('span', {}, codecWarning(d))));
  return parts;
}
function laneMenu(e) {
  const dests = setup.destinations.filter(d => (d.source || {}).encoder === e.name);
  const live = S.inputs.some(i => i.name === e.name);
  const items = [h('button', { onclick: () => { V.menu = null; copy(setup.rtmp + '/' + e.name); changed(); } }, h('span', { class: 'check' }), 'Copy server for OBS')];
  if (ebOffered(e)) items.push(h('button', { role: 'menuitemcheckbox', 'aria-checked': String(!!e.enhanced), onclick: () => setEncoder(e, !e.enhanced, !e.enhanced && e.vertical) },
    h('span', { class: 'check' }, e.enhanced ? '✓' : ''), 'Twitch Enhanced Broadcasting'));
  if (e.enhanced) items.push(h('button', { role: 'menuitemcheckbox', 'aria-checked': String(!!e.vertical), onclick: () => setEncoder(e, true, !e.vertical) },
    h('span', { class: 'check' }, e.vertical ? '✓' : ''), 'With a vertical canvas'));
  const why = live ? 'live' : dests.length ? 'has destinations' : '';
  items.push(h('button', { disabled: why ? '' : null, onclick: () => removeEncoder(e) }, h('span', { class: 'check' }), 'Remove encoder', why ? h('span', { class: 'note' }, why) : null));
  return h('div', { class: 'menu', role: 'menu' }, ...items);
}
async function removeEncoder(e) {
  V.menu = null;
  if (await post('encoders/remove', { name: e.name })) toast('Encoder removed');
  refresh();
}
async function addEncoder(label) {
  const r = await post('encoders', { label });
  if (!r) return;
  V.encForm = false;
  toast('Encoder added: paste ' + setup.rtmp + '/' + r.name + ' into OBS');
  refresh();
}
async function stopOutput(id) { if (await post('output/stop', { id })) toast('Stopped'); }
// While a pointer is down the flow, and the live status and editor drawn with
// it, are not redrawn under it; its release redraws.
let pointerHeld = false;
// Says whether it drew: the live status and the editor are drawn with it.
export function renderFlow() {
  if (pointerHeld && !V.drag) return false;
  const body = $('flowBody');
  // A held button or a typed encoder name is never replaced under the user.
  if (document.activeElement && document.activeElement.id === 'encName') return false;
  cls($('flow'), 'is-folded', V.folded);
  text($('foldBtn'), V.folded ? '▸' : '▾');
  attr($('foldBtn'), 'aria-label', V.folded ? 'Unfold' : 'Fold');
  const states = setup.destinations.map(d => destState(d));
  const key = JSON.stringify([V.folded, V.menu, V.encForm, V.panel && V.panel.id, V.drag && V.drag.kind, setup.rtmp, setup.encoders, setup.seen,
    setup.destinations, states, S.inputs.map(i => [i.name, rateText(i.in_mbps), i.tracks]), S.outputs.map(o => [o.destination, o.input, !!o.bytes_out])]);
  rebuild(body, key, () => {
    if (!setup.loaded) return [h('div', { class: 'empty' }, S.online ? 'Loading…' : "Lagwell isn't running")];
    if (V.folded) return [foldedSummary(states)];
    const lanes = setup.encoders.map(e => {
      const input = S.inputs.find(i => i.name === e.name);
      const status = input ? rateText(input.in_mbps) || '0 Mb/s' : setup.seen[e.name] ? 'not sending now' : 'waiting for OBS';
      const head = h('div', { class: 'lane-head' },
        h('button', { class: 'mini', 'aria-label': 'Menu of ' + encoderTitle(e), 'aria-haspopup': 'menu', onclick: ev => { ev.stopPropagation(); V.menu = V.menu === e.name ? null : e.name; changed(); } }, svgIcon('menu')),
        h('span', { class: 'enc-title' }, encoderTitle(e)),
        h('button', { class: 'mini', tip: 'Copy URL for OBS encoder.', 'aria-label': 'Copy URL for OBS encoder ' + encoderTitle(e), onclick: () => copy(setup.rtmp + '/' + e.name) }, svgIcon('copy')),
        e.enhanced ? h('span', { class: 'eb' }, 'Twitch Enhanced Broadcasting') : null,
        h('span', { class: 'rate' }, status),
        V.menu === e.name ? laneMenu(e) : null);
      const rows = sourcesOf(e).map(s => {
        const dests = setup.destinations.filter(d => (d.source || {}).encoder === e.name && ((d.source || {}).pick || '') === s.pick);
        const live = !!input;
        return h('div', { class: 'srow' },
          h('div', { class: 'src', 'data-src': srcKey(s), tip: live ? null : setup.seen[e.name] ? 'Info from last time live' : 'Info shows once OBS sends' },
            h('div', { class: 't' }, srcTitle(s)),
            h('div', { class: 'd' }, [srcDesc(s), !e.enhanced && input ? rateText(input.in_mbps) : ''].filter(Boolean).join(' · ')),
            h('span', { class: 'handle', 'data-handle': srcKey(s), tip: 'Drag onto a destination' })),
          h('div', { class: 'dests' }, ...dests.flatMap(destBox)));
      });
      return h('div', { class: 'lane', 'data-enc': e.name }, head, ...rows);
    });
    const addRow = h('div', { class: 'addrow' },
      V.encForm
        ? h('form', { class: 'encform', onsubmit: ev => { ev.preventDefault(); addEncoder($('encName').value.trim()); } },
          h('input', { id: 'encName', maxlength: '32', placeholder: 'Name, e.g. high quality', 'aria-label': 'Encoder name', onkeydown: ev => { if (ev.key === 'Escape') { V.encForm = false; changed(); } } }),
          h('button', { class: 'btn small primary', type: 'submit' }, 'Add'),
          h('button', { class: 'mini', type: 'button', 'aria-label': 'Cancel', onclick: () => { V.encForm = false; changed(); } }, '×'))
        : h('button', { class: 'addbox', tip: 'Another OBS output (Aitum Vertical, Multiple RTMP, HQ copy). Name it, paste its URL as Server.', onclick: () => { V.encForm = true; changed(); setTimeout(() => $('encName') && $('encName').focus()); } }, '+ Add encoder'),
      h('button', { class: 'addbox', id: 'addDest', onclick: () => openAdd() }, V.drag && V.drag.kind === 'src' ? 'Drop to add a destination' : '+ Add destination'));
    return [...lanes, addRow, legend()];
  });
  queueWires();
  return true;
}
function foldedSummary(states) {
  const kinds = states.map(s => s[0]);
  const used = kinds.filter(k => inUse(k) || k === Kind.Failed);
  const broken = k => k === Kind.Failed || k === Kind.Reconnecting;
  let overall;
  if (!used.length) overall = !isLive() ? 'offline / not sending' : kinds.length && kinds.every(k => k === Kind.Stopped) ? 'stopped' : 'not sending';
  else if (used.every(broken)) overall = 'not working';
  else if (used.some(broken)) overall = 'errors found';
  else if (!used.some(k => k === Kind.Sending)) overall = 'starting';
  else overall = 'sending';
  const n = (c, w) => c + ' ' + w + (c === 1 ? '' : 's');
  return h('div', { class: 'folded' }, overall + ' · ' + n(setup.encoders.length, 'encoder') + ', ' + n(setup.destinations.length, 'destination'));
}
function legend() {
  const item = (cls_, label) => {
    const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    s.setAttribute('viewBox', '0 0 26 8');
    s.innerHTML = '<path class="' + cls_ + '" d="M1 4H25" />';
    s.id = '';
    const wrap = h('span', {}, s, label);
    return wrap;
  };
  return h('div', { class: 'legend', id: 'legend' }, item('w-' + Kind.Sending, 'sending'), item('w-' + Kind.Reconnecting, 'reconnecting'), item('w-' + Kind.Failed, 'not working'), item('w-' + Kind.Stopped, 'stopped'));
}
// Wires: drawn after layout, at most once a frame, only rewritten when changed.
let wireFrame = 0;
function queueWires() { if (!wireFrame) wireFrame = requestAnimationFrame(() => { wireFrame = 0; drawWires(); }); }
function curve(x1, y1, x2, y2) { const m = (x2 - x1) / 2; return `M${x1.toFixed(1)} ${y1.toFixed(1)} C${(x1 + m).toFixed(1)} ${y1.toFixed(1)} ${(x2 - m).toFixed(1)} ${y2.toFixed(1)} ${x2.toFixed(1)} ${y2.toFixed(1)}`; }
function centre(el, origin) { const r = el.getBoundingClientRect(); return [r.left + r.width / 2 - origin.left, r.top + r.height / 2 - origin.top]; }
function drawWires() {
  const body = $('flowBody'), svg = $('wires');
  if (dock || !svg) return;
  const origin = $('flowWrap').getBoundingClientRect();
  const paths = [], locks = [];
  if (!V.folded && innerWidth > 760) {
    for (const d of setup.destinations) {
      const port = body.querySelector('[data-port="' + CSS.escape(d.id) + '"]');
      const s = destSource(d);
      if (!port || !s) continue;
      const [kind] = destState(d);
      const ends = [[srcKey(s), 'Stop to edit or remove. Drag to switch source.']];
      if (bothTracks(d)) ends.push([s.enc.name + ':vertical', "Twitch's second track, on the same connection"]);
      for (const [key, lockTip] of ends) {
        const handle = body.querySelector('[data-handle="' + CSS.escape(key) + '"]');
        if (!handle) continue;
        const [x1, y1] = centre(handle, origin), [x2, y2] = centre(port, origin);
        paths.push(['w-' + kind, curve(x1, y1, x2, y2)]);
        if (inUse(kind)) locks.push([(x1 + x2) / 2, (y1 + y2) / 2, lockTip]);
      }
    }
  }
  if (V.drag && V.drag.from) paths.push(['ghost', curve(V.drag.from[0], V.drag.from[1], V.drag.x - origin.left, V.drag.y - origin.top)]);
  const text_ = JSON.stringify([paths, locks]);
  if (!memo(svg, 'paths', text_)) return;
  svg.replaceChildren(...paths.map(([c, d]) => { const p = document.createElementNS('http://www.w3.org/2000/svg', 'path'); p.setAttribute('class', c); p.setAttribute('d', d); return p; }));
  $('locks').replaceChildren(...locks.map(([x, y, t]) => { const b = h('span', { class: 'lock', tip: t }, svgIcon('lock')); b.style.left = x + 'px'; b.style.top = y + 'px'; return b; }));
  wrote();
}
async function rewire(id, key) {
  const d = setup.destinations.find(x => x.id === id);
  const s = allSources().find(x => srcKey(x) === key);
  if (!d || !s) return;
  if ((d.source || {}).encoder === s.enc.name && ((d.source || {}).pick || '') === s.pick) return;  // the same source: nothing to do
  const wasInUse = inUse(destState(d)[0]);
  if (await post('destinations/source', { id, source: { encoder: s.enc.name, pick: s.pick } })) {
    toast(wasInUse ? d.name + ': reconnecting with ' + srcTitle(s) : d.name + ' now takes ' + srcTitle(s));
  }
  refresh();
}

export function init() {
  addEventListener('pointerdown', () => { pointerHeld = true; }, true);
  addEventListener('pointerup', () => { pointerHeld = false; setTimeout(changed); }, true);
  addEventListener('pointercancel', () => { pointerHeld = false; }, true);
  if (!dock && 'ResizeObserver' in window) {
    const ro = new ResizeObserver(queueWires);
    for (const id of ['flowBody', 'setupGrid']) ro.observe($(id));
    addEventListener('resize', queueWires);
    document.fonts && document.fonts.ready.then(queueWires);
  }
  // Dragging with pointer events: the dock's browser has no drag and drop.
  document.addEventListener('pointerdown', ev => {
    const handle = ev.target.closest && ev.target.closest('[data-handle]');
    const port = ev.target.closest && ev.target.closest('[data-port]');
    if (!handle && !port) return;
    ev.preventDefault();
    const origin = $('flowWrap').getBoundingClientRect();
    V.drag = handle ? { kind: 'src', key: handle.dataset.handle, from: centre(handle, origin), x: ev.clientX, y: ev.clientY }
      : { kind: 'dest', id: port.dataset.port, from: centre(port, origin), x: ev.clientX, y: ev.clientY };
    changed();
  });
  document.addEventListener('pointermove', ev => {
    if (!V.drag) return;
    V.drag.x = ev.clientX; V.drag.y = ev.clientY;
    const over = document.elementFromPoint(ev.clientX, ev.clientY);
    const target = over && (V.drag.kind === 'src' ? over.closest('.dbox, #addDest') : over.closest('.src'));
    for (const t of document.querySelectorAll('.target')) if (t !== target) t.classList.remove('target');
    if (target) target.classList.add('target');
    queueWires();
  });
  document.addEventListener('pointerup', ev => {
    const drag = V.drag;
    if (!drag) return;
    V.drag = null;
    V.lastDragEnd = Date.now();
    for (const t of document.querySelectorAll('.target')) t.classList.remove('target');
    const over = document.elementFromPoint(ev.clientX, ev.clientY);
    if (over && drag.kind === 'src') {
      const box = over.closest('.dbox'), add = over.closest('#addDest');
      if (box) rewire(box.dataset.dest, drag.key);
      else if (add) openAdd(drag.key);
    } else if (over && drag.kind === 'dest') {
      const src = over.closest('.src');
      if (src) rewire(drag.id, src.dataset.src);
    }
    changed();
    queueWires();
  });
  // Escape closes the panel and menus; a click outside a menu closes it.
  document.addEventListener('keydown', ev => {
    if (ev.key !== 'Escape' || document.querySelector('dialog[open]')) return;
    if (V.menu || V.panel) { V.menu = null; if (V.panel) closePanel(); else changed(); }
  });
  document.addEventListener('click', ev => {
    if (V.menu && !(ev.target.closest && ev.target.closest('.menu, .lane-head .mini'))) { V.menu = null; changed(); }
  });
  $('foldBtn').addEventListener('click', () => { V.folded = !V.folded; kept.set('flow-folded', V.folded ? '1' : '0'); changed(); });
}
