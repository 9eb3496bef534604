// Writes only where something changed: a page inside OBS pays for every write.

export const $ = id => document.getElementById(id);

const shown = new WeakMap();
export function memo(el, key, v) {
  let m = shown.get(el);
  if (!m) { m = {}; shown.set(el, m); }
  if (m[key] === v) return false;
  m[key] = v;
  return true;
}
let writes = 0;  // DOM writes, for the tests and the performance check
export const wrote = () => { writes++; };
export const writeCount = () => writes;
export function text(el, t) { t = String(t); if (memo(el, 't', t)) { el.textContent = t; writes++; } }
export function hide(el, h) { if (memo(el, 'h', !!h)) { el.hidden = !!h; writes++; } }
export function cls(el, c, on) { if (memo(el, 'c:' + c, !!on)) { el.classList.toggle(c, !!on); writes++; } }
export function attr(el, a, v) { if (memo(el, 'a:' + a, v)) { if (v == null) el.removeAttribute(a); else el.setAttribute(a, v); writes++; } }
export function style(el, p, v) { if (memo(el, 's:' + p, v)) { el.style[p] = v; writes++; } }
// Rebuilds el's children from a list of nodes when their shape key changed.
export function rebuild(el, key, make) { if (memo(el, 'k', key)) { el.replaceChildren(...make().filter(x => x != null)); writes++; } }
export function h(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'tip') e.dataset.tip = v; else e.setAttribute(k, v);
  }
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

const icons = {
  menu: '<svg viewBox="0 0 24 24" fill="currentColor"><circle cx="5" cy="12" r="2"/><circle cx="12" cy="12" r="2"/><circle cx="19" cy="12" r="2"/></svg>',
  copy: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/></svg>',
  eye: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z"/><circle cx="12" cy="12" r="3"/></svg>',
  trash: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14"/></svg>',
  gear: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/></svg>',
  lock: '<svg viewBox="0 0 24 24" fill="none" stroke="#4ade80" stroke-width="2.5"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>',
};
export function svgIcon(name) { const s = h('span'); s.innerHTML = icons[name]; return s.firstChild; }
