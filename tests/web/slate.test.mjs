// The delay-screen page at the sizes the clips are made in: landscape and
// portrait layouts, nothing cut off, the spinner's corner left free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Lagwell, browser, shots, settled } from './harness.mjs';

let b, l;
before(async () => { b = await browser(); l = await (await Lagwell.start()).ready(); });
after(async () => { await b.close(); await l.cleanup(); });

async function slate(size) {
  const ctx = await b.newContext({ viewport: size });
  const page = await ctx.newPage();
  const res = await page.goto('http://127.0.0.1:' + l.http + '/' + l.view + '/slate');
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-type'], /^text\/html; charset=utf-8/);
  await page.evaluate(() => document.fonts.ready);
  await settled(page);
  return page;
}

const box = async (page, locator) => page.locator(locator).first().boundingBox();
// What an element draws: its text and images, not its layout box.
const inked = (page, selector) => page.evaluate(sel => {
  const r = document.createRange();
  r.selectNodeContents(document.querySelector(sel));
  const b = r.getBoundingClientRect();
  return { x: b.x, y: b.y, width: b.width, height: b.height };
}, selector);

// Where the spinner goes, as the clip maker places it.
function rings(w, h) {
  const portrait = w < h;
  let d = portrait ? Math.floor(w * 56 / 100) : Math.floor(h * 46 / 100);
  d -= d % 2;
  const cx = portrait ? w - Math.floor(w * 8 / 100) - Math.floor(w * 28 / 100) : Math.floor(w * 76 / 100);
  const cy = portrait ? Math.floor(h * 25 / 100) : Math.floor(h / 2);
  return { x: cx - d / 2, y: cy - d / 2, width: d, height: d };
}
const overlaps = (a, r) => a.x < r.x + r.width && r.x < a.x + a.width && a.y < r.y + r.height && r.y < a.y + a.height;

for (const [name, size] of [['landscape', { width: 1920, height: 1080 }], ['portrait', { width: 1080, height: 1920 }]]) {
  test(name + ' layout: the whole text, clear of the spinner', async () => {
    const page = await slate(size);
    await page.screenshot({ path: path.join(shots, 'slate-' + name + '.png') });
    assert.equal(await page.title(), 'Delay incoming');
    await page.getByText('Stand by').waitFor();
    await page.getByRole('heading', { name: 'Delay incoming' }).waitFor();
    await page.getByText('The stream continues in a moment').waitFor();
    const font = await page.getByRole('heading').evaluate(e => getComputedStyle(e).fontFamily);
    assert.match(font, /^Outfit/);
    assert.ok(await page.evaluate(() => document.fonts.check('900 40px Outfit')), 'Outfit loaded from /fonts/');
    // Nothing scrolls and nothing is cut.
    const overflow = await page.evaluate(() => ({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight }));
    assert.deepEqual(overflow, { w: size.width, h: size.height });
    const spinner = rings(size.width, size.height);
    for (const what of ['h1', '.label', '.line', '.sign']) {
      const r = await inked(page, what);
      assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= size.width && r.y + r.height <= size.height, what + ' inside ' + JSON.stringify(r));
      assert.ok(!overlaps(r, spinner), what + ' clear of the spinner ' + JSON.stringify(r));
    }
    // The headline fits its width: no word runs out of its box.
    const h1 = await page.locator('h1').evaluate(e => ({ sw: e.scrollWidth, cw: e.clientWidth }));
    assert.ok(h1.sw <= h1.cw, JSON.stringify(h1));
    const sign = await box(page, '.sign');
    if (name === 'portrait') {
      assert.ok(sign.y + sign.height <= size.height * 0.8, 'the sign stays above the bottom fifth ' + JSON.stringify(sign));
      const text = await box(page, '.label');
      assert.ok(Math.abs(text.y - size.height * 0.44) < 2, 'text starts at 44 % ' + JSON.stringify(text));
    } else {
      const block = await box(page, '.block');
      assert.ok(Math.abs(block.y + block.height / 2 - size.height / 2) < 2, 'text block centred ' + JSON.stringify(block));
      assert.ok(Math.abs(sign.x - size.width * 0.08) < 2, JSON.stringify(sign));
    }
    // The logo is part of the page, not another request.
    const logo = await page.locator('.sign img').getAttribute('src');
    assert.match(logo, /^data:image\/svg\+xml,/);
  });
}
