// Hover tips: one box for every element with a data-tip.
import { dock } from './api.js';
import { $ } from './dom.js';

const tipBox = $('tip');
let tipFor = null;
function placeTip() {
  if (!tipFor || !document.contains(tipFor) || !tipFor.dataset.tip) { tipBox.hidden = true; tipFor = null; return; }
  if (tipBox.textContent !== tipFor.dataset.tip) tipBox.textContent = tipFor.dataset.tip;
  tipBox.hidden = false;
  const r = tipFor.getBoundingClientRect(), t = tipBox.getBoundingClientRect();
  let top = r.top - t.height - 8;
  if (top < 8) top = r.bottom + 8;
  const left = Math.min(Math.max(8, r.left + r.width / 2 - t.width / 2), innerWidth - t.width - 8);
  tipBox.style.top = top + 'px'; tipBox.style.left = left + 'px';
}

export function init() {
  if (!dock) {
    document.addEventListener('mouseover', e => {
      const el = e.target.closest && e.target.closest('[data-tip]');
      if (el !== tipFor) { tipFor = el; placeTip(); }
    });
    new MutationObserver(() => { if (tipFor) placeTip(); }).observe(document.body, { attributes: true, attributeFilter: ['data-tip'], subtree: true });
    for (const ev of ['scroll', 'resize', 'blur']) addEventListener(ev, () => { tipBox.hidden = true; tipFor = null; }, true);
  }
}
