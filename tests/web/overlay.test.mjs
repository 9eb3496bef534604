// The overlay page as an OBS browser source would show it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Lagwell, browser, eventually, shots, settled } from './harness.mjs';

let b, l;
before(async () => { b = await browser(); l = await (await Lagwell.start()).ready(); });
after(async () => { await b.close(); await l.cleanup(); });

async function overlay(query = '', size = { width: 1920, height: 1080 }) {
  const ctx = await b.newContext({ viewport: size });
  const page = await ctx.newPage();
  await page.goto('http://127.0.0.1:' + l.http + '/' + l.view + '/overlay' + query);
  return page;
}
const value = page => page.locator('#badge').textContent();
const shown = page => page.evaluate(() => getComputedStyle(document.getElementById('badge')).opacity !== '0');

test('defaults: tag at the top right, hidden while off', async () => {
  await l.call('GET', 'skip');
  await l.call('GET', 'length/90');
  const page = await overlay('');
  assert.equal(await page.title(), 'Lagwell overlay');
  await eventually(async () => (await value(page)) === 'DelayOff', 5000, 'first message');
  await settled(page);
  assert.equal(await shown(page), false);
  await l.call('GET', 'on');  // armed at 90 s
  await eventually(async () => (await value(page)) === 'Delay1m 30s' && shown(page), 5000, '1m 30s');
  const box = await page.locator('#badge').boundingBox();
  assert.ok(Math.abs(1920 - (box.x + box.width) - 40) < 1 && Math.abs(box.y - 40) < 1, JSON.stringify(box));
  await page.screenshot({ path: path.join(shots, 'overlay-tag.png') });
  await l.call('GET', 'length/120');
  await eventually(async () => (await value(page)) === 'Delay2 min', 5000, '2 min');
  await l.call('GET', 'length/45');
  await eventually(async () => (await value(page)) === 'Delay45s', 5000, '45s');
  // Catching up counts down.
  await l.call('GET', 'catchup');
  const first = await value(page);
  await eventually(async () => (await value(page)) !== first, 5000, 'the countdown');
  await l.call('GET', 'skip');
});

test('styles, seconds off, and no hiding', async () => {
  await l.call('GET', 'length/30');
  await l.call('GET', 'on');
  const tagOn = await overlay('?sec=0');
  await eventually(async () => (await value(tagOn)) === 'DelayOn', 5000, 'On');
  const min = await overlay('?style=min&sec=0&pos=bl');
  await eventually(async () => (await value(min)) === 'Delay on', 5000, 'Delay on');
  await min.screenshot({ path: path.join(shots, 'overlay-min.png') });
  const badge = await overlay('?style=badge&pos=br&size=140');
  await eventually(async () => (await value(badge)) === 'Delay30s', 5000, 'badge');
  await badge.screenshot({ path: path.join(shots, 'overlay-badge.png') });
  await l.call('GET', 'skip');
  const keep = await overlay('?style=min&hide=0');
  await eventually(async () => (await value(keep)) === 'No delay' && shown(keep), 5000, 'No delay');
});

test('scales with the browser source: two thirds at 1280x720', async () => {
  await l.call('GET', 'on');
  const big = await overlay('?style=badge');
  const small = await overlay('?style=badge', { width: 1280, height: 720 });
  await eventually(async () => (await value(small)).startsWith('Delay') && (await value(big)).startsWith('Delay'), 5000, 'badges');
  await settled(small);
  await settled(big);
  const a = await big.locator('#badge').boundingBox();
  const s = await small.locator('#badge').boundingBox();
  assert.ok(Math.abs(s.width / a.width - 2 / 3) < 0.02, `${s.width} vs ${a.width}`);
  assert.ok(Math.abs(1280 - (s.x + s.width) - 26.67) < 0.6 && Math.abs(s.y - 26.67) < 0.6, JSON.stringify(s));
  await l.call('GET', 'skip');
});

test('a lost feed hides the badge and the page comes back by itself', async () => {
  const page = await overlay('?hide=0');
  await eventually(async () => shown(page), 5000, 'shown');
  await l.stop();
  await eventually(async () => !(await shown(page)), 5000, 'hidden while Lagwell is gone');
  l.start();
  await l.ready();
  await eventually(async () => shown(page), 10000, 'back within a retry');
});
