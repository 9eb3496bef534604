// Talking to Lagwell, and what the page keeps in the browser.
import { $, h } from './dom.js';

// The page lives at /<token>/: every call goes below it.
export const base = location.origin + location.pathname.replace(/\/+$/, '');
export const dock = new URLSearchParams(location.search).has('dock');

// View choices kept per browser. Inside OBS's dock frame the browser may
// refuse storage: then they last as long as the page.
export const kept = (() => {
  const mem = {};
  let ls = null;
  try { ls = window.localStorage; ls.getItem('x'); } catch (e) { ls = null; }
  return {
    get: k => { try { return ls ? ls.getItem(k) : (k in mem ? mem[k] : null); } catch (e) { return null; } },
    set: (k, v) => { try { if (ls) ls.setItem(k, v); else mem[k] = v; } catch (e) { mem[k] = v; } },
    clear: keep => { try { for (const k of Object.keys(ls || mem)) if (!keep(k)) { if (ls) ls.removeItem(k); else delete mem[k]; } } catch (e) { /* nothing kept */ } },
  };
})();

let toastTimer = 0;
export function toast(t) {
  const el = $('toast');
  // An open dialog sits above everything else: the toast goes inside it.
  const host = document.querySelector('dialog[open]') || document.body;
  if (el.parentNode !== host) host.append(el);
  el.textContent = t;
  el.classList.add('shown');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('shown'), 1800);
}
export async function request(path, opts, offline) {
  let res;
  try { res = await fetch(base + '/' + path, opts); } catch (e) { toast(offline || "Lagwell isn't running"); return null; }
  const type = res.headers.get('content-type') || '';
  let body = null;
  if (res.status !== 204) body = type.includes('json') ? await res.json().catch(() => null) : await res.text();
  if (!res.ok) { toast((typeof body === 'string' ? body.trim() : '') || "Didn't work"); return null; }
  return body === null ? {} : body;
}
export const send = path => request(path);
export const post = (path, body, offline) => request(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) }, offline);

export async function copy(t) {
  if (!t) { toast('Not available in this run'); return; }
  try { await navigator.clipboard.writeText(t); } catch (e) {
    const area = h('textarea', { style: 'position:fixed;left:-9999px' });
    area.value = t; document.body.append(area); area.select(); document.execCommand('copy'); area.remove();
  }
  toast('Copied');
}

export async function openDashboard(dest) {
  const r = await post('open' + (dest ? '?dest=' + encodeURIComponent(dest) : ''));
  if (r) toast('Opened in your browser');
}
export async function startOutput(id) { if (await post('output/start', { id })) toast('Starting'); }
