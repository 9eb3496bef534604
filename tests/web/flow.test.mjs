// The setup half of the dashboard: lanes, wires, re-wiring and the editor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Lagwell, browser, eventually, publish, nginx, have, shots, settled } from './harness.mjs';

let b;
before(async () => { b = await browser(); });
after(async () => { await b.close(); });

async function open(l, hash = '', size = { width: 1280, height: 860 }) {
  const ctx = await b.newContext({ viewport: size });
  const page = await ctx.newPage();
  page.on('pageerror', e => { throw e; });
  await page.goto(l.base + '/' + hash);
  await page.getByText('From OBS').waitFor();
  return page;
}
const toastSays = (page, text) => page.locator('#toast.shown', { hasText: text }).waitFor({ timeout: 5000 });
// Drags from one element's centre to another's with the pointer.
async function drag(page, from, to) {
  // The flow redraws after every change (a setup reload follows each save):
  // start from a layout that holds still over a frame.
  let a, z;
  await eventually(async () => {
    const before = JSON.stringify([await from.boundingBox(), await to.boundingBox()]);
    await settled(page);
    [a, z] = [await from.boundingBox(), await to.boundingBox()];
    return a && z && JSON.stringify([a, z]) === before;
  }, 5000, 'the flow to hold still');
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(a.x + a.width / 2 + (z.x + z.width / 2 - a.x - a.width / 2) * i / 8, a.y + a.height / 2 + (z.y + z.height / 2 - a.y - a.height / 2) * i / 8);
  await page.mouse.up();
}

test('from an empty setup to a stream on nginx, only through the page', { skip: !have('ffmpeg') || !have('nginx') }, async () => {
  const l = await (await Lagwell.start()).ready();
  const n = await nginx(path.join(l.home, 'nginx'));
  let obs;
  try {
    const page = await open(l);
    await page.getByRole('button', { name: '+ Add encoder' }).click();
    await page.getByPlaceholder('Name, e.g. high quality').fill('Studio PC');
    await page.getByPlaceholder('Name, e.g. high quality').press('Enter');
    await toastSays(page, 'Encoder added: paste rtmp://lagwell.localhost:' + l.rtmp + '/studio-pc into OBS');
    await page.getByRole('button', { name: '+ Add destination' }).click();
    await page.getByRole('radio', { name: 'Other server' }).click();
    await page.getByRole('radio', { name: /Studio PC/ }).check();
    await page.getByRole('textbox', { name: 'Server' }).fill('rtmp://127.0.0.1:' + n.port + '/live');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await toastSays(page, 'Other server added');
    await page.locator('.dbox', { hasText: 'Other server' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'flow-added.png') });
    obs = publish(l.rtmp, 'studio-pc/from-the-page');
    // Added from the page, it waits for a Start; start it when OBS is live.
    const box = page.locator('.dbox', { hasText: 'Other server' });
    await box.getByRole('button', { name: 'Start' }).waitFor({ timeout: 20000 });
    await eventually(async () => (await box.getByRole('button', { name: 'Start' }).isEnabled()), 20000, 'Start enabled');
    // A change typed while the destination starts sending is refused, and the field shows the saved value again.
    await box.click();
    const server = page.getByRole('textbox', { name: 'Server' });
    await server.click();
    await server.fill('rtmp://127.0.0.1:9/elsewhere');
    assert.equal((await l.call('POST', 'output/start', { id: 'custom' })).status, 204);
    await eventually(async () => (await l.json('status')).outputs.some(o => o.state === 'sending'), 20000, 'sending');
    await server.press('Enter');
    await toastSays(page, 'It is sending: stop it first.');
    await eventually(async () => (await server.inputValue()) === 'rtmp://127.0.0.1:' + n.port + '/live', 5000, 'saved value back');
    await page.getByText('Stop to edit').waitFor();
    assert.equal(await server.isDisabled(), true, 'locked while sending');
    await page.keyboard.press('Escape');
    await box.locator('.st', { hasText: 'sending' }).waitFor({ timeout: 20000 });
    await page.locator('#wires path.w-sending').waitFor({ state: 'attached', timeout: 5000 });
    await page.locator('#locks .lock').first().waitFor({ timeout: 5000 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'flow-sending.png') });
    await eventually(() => { try { return fs.statSync(path.join(n.dir, 'from-the-page.flv')).size > 100000; } catch { return false; } }, 20000, 'nginx records the stream');

    // More destinations in other states, for a look at the whole picture.
    await l.call('POST', 'destinations', { platform: 'custom', source: { encoder: 'studio-pc' }, manual: false, server: 'rtmp://127.0.0.1:9/refused', key: 'k2' });
    await l.call('POST', 'destinations', { platform: 'kick', source: { encoder: 'studio-pc' }, server: 'rtmp://127.0.0.1:9/kick' });
    await l.call('POST', 'destinations', { platform: 'youtube', source: { encoder: 'studio-pc' }, key: 'yt-key' });
    await l.call('POST', 'destinations', { platform: 'record', source: { encoder: 'studio-pc' }, manual: false, record: { format: 'mp4' } });
    // A server whose name doesn't resolve is said as such, not as a bad key.
    await l.call('POST', 'destinations', { platform: 'custom', source: { encoder: 'studio-pc' }, manual: false, server: 'rtmp://no-such-host.invalid/live', key: 'k3' });
    await page.getByText("Server not found: check the internet connection and the server's address").first().waitFor({ timeout: 40000 });
    const kick = page.locator('.dbox', { hasText: 'Kick' });
    await kick.locator('.st', { hasText: 'needs its own stream key' }).waitFor();
    assert.equal(await kick.getByRole('button', { name: 'Start' }).isDisabled(), true);
    await page.locator('.dbox', { hasText: 'Other server 2' }).locator('.st', { hasText: /reconnecting|not working/ }).waitFor({ timeout: 15000 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'flow-live-states.png'), fullPage: true });
    await page.setViewportSize({ width: 700, height: 1400 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'flow-live-states-narrow.png'), fullPage: true });
    // Its own key: it no longer needs one.
    await kick.click();
    await page.getByRole('textbox', { name: 'Stream key' }).fill('kick-key');
    await page.getByRole('textbox', { name: 'Stream key' }).press('Enter');
    await page.locator('.saved.on').waitFor({ timeout: 5000 });
    await kick.locator('.st', { hasText: 'needs its own stream key' }).waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(l.log().includes('kick-key') || l.log().includes('yt-key'), false, 'no key in the log');
  } finally { if (obs) obs.stop(); n.kill(); await l.cleanup(); }
});

test('two windows: a change made elsewhere shows in both without a reload', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const [first, second] = [await open(l), await open(l)];
    // Offline: a new destination has no output, only the settings changed.
    await l.call('POST', 'encoders', { label: 'Laptop' });
    await l.call('POST', 'destinations', { platform: 'kick', source: { encoder: 'laptop' }, server: 'rtmp://127.0.0.1:9/k', key: 'k' });
    for (const page of [first, second]) {
      await page.locator('.dbox', { hasText: 'Kick' }).waitFor({ timeout: 5000 });
      await page.getByText('Laptop').first().waitFor({ timeout: 5000 });
    }
    await settled(second);
    await second.screenshot({ path: path.join(shots, 'flow-changed-elsewhere.png') });
    // Removed in the first window: gone from the second too.
    await first.locator('.dbox', { hasText: 'Kick' }).click();
    assert.equal((await l.call('POST', 'destinations/remove', { id: 'kick' })).status, 204);
    await second.locator('.dbox', { hasText: 'Kick' }).waitFor({ state: 'detached', timeout: 5000 });
    await first.locator('.dbox', { hasText: 'Kick' }).waitFor({ state: 'detached', timeout: 5000 });
  } finally { await l.cleanup(); }
});

test('re-wiring by dragging, the editor, keys and deep links', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    await l.call('POST', 'encoders/edit', { name: 'main', enhanced: true, vertical: true });
    await l.call('POST', 'encoders', { label: 'Laptop' });
    await l.call('POST', 'destinations', { platform: 'twitch', source: { encoder: 'main' }, key: 'live_secret_1' });
    await l.call('POST', 'destinations', { platform: 'custom', source: { encoder: 'main' }, server: 'rtmp://127.0.0.1:9/a' });
    await l.call('POST', 'destinations', { platform: 'kick', source: { encoder: 'main' }, server: 'rtmp://127.0.0.1:9/b' });
    await l.call('POST', 'destinations', { platform: 'record', source: { encoder: 'laptop' }, record: { format: 'mkv', include_delay: true } });
    await l.call('POST', 'destinations', { platform: 'tiktok', source: { encoder: 'main', pick: 'vertical' }, server: 'rtmp://127.0.0.1:9/t', key: 'tt' });
    const page = await open(l);
    const sent = [];
    page.on('request', r => { if (r.url().endsWith('/destinations/source')) sent.push(r.postDataJSON()); });

    // The second keyless destination on an encoder needs a key of its own.
    const kick = page.locator('.dbox', { hasText: 'Kick' });
    await kick.locator('.st', { hasText: 'needs its own stream key' }).waitFor();
    assert.equal(await kick.getByRole('button', { name: 'Start' }).isDisabled(), true);
    await page.screenshot({ path: path.join(shots, 'flow-setup.png') });

    // Drag the custom server's wire to the vertical source and back.
    const custom = page.locator('.dbox', { hasText: 'Other server' });
    await drag(page, page.locator('[data-handle="main:vertical"]'), custom);
    await toastSays(page, 'Other server now takes Main vertical');
    assert.deepEqual(sent.at(-1), { id: 'custom', source: { encoder: 'main', pick: 'vertical' } });
    await eventually(async () => (await l.json('settings')).destinations.find(d => d.id === 'custom').source.pick === 'vertical', 5000, 'saved');
    // A click right after the drag does not open the editor.
    assert.equal(await page.locator('#editor').isHidden(), true);
    await drag(page, page.locator('[data-port="custom"]'), page.locator('[data-src="main"]'));
    await toastSays(page, 'Other server now takes Main horizontal');
    const count = sent.length;
    await drag(page, page.locator('[data-handle="main"]'), page.locator('.dbox', { hasText: 'Other server' }));
    await settled(page);  // a re-wire would have been sent when the pointer came up
    assert.equal(sent.length, count, 'dropping on the source it takes sends nothing');

    // The editor: the key stays hidden until the eye is pressed, and typing survives feed updates.
    // (A click right after a drag is ignored on purpose: let that guard pass.)
    await page.waitForFunction(() => Date.now() - lagwellDebug.V.lastDragEnd >= 300);
    await page.locator('.dbox', { hasText: 'Twitch' }).click();
    const key = page.getByRole('textbox', { name: 'Stream key' });
    await eventually(async () => (await key.inputValue()) === 'live_secret_1', 5000, 'key fetched');
    assert.equal(await key.getAttribute('type'), 'password');
    assert.equal((await page.content()).includes('live_secret_1'), false, 'the key is not in the markup');
    await page.screenshot({ path: path.join(shots, 'editor-edit.png') });
    await key.fill('live_new');
    // Feed messages arrive while the field holds typed text.
    for (let i = 0; i < 4; i++) {
      await l.call('GET', i % 2 ? 'skip' : 'on');
      const want = i % 2 ? 'off' : 'on';
      await eventually(() => page.evaluate(w => lagwellDebug.S.state === w, want), 5000, 'the page to see ' + want);
    }
    assert.equal(await key.inputValue(), 'live_new');
    await key.press('Enter');
    await page.locator('.saved.on').waitFor({ timeout: 5000 });
    assert.equal((await l.json('destinations/twitch/key')).key, 'live_new');
    // A refused value does not stay on screen looking saved.
    await page.getByRole('textbox', { name: 'Server' }).fill('ftp://nowhere');
    await page.getByRole('textbox', { name: 'Server' }).press('Enter');
    await toastSays(page, 'server must look like rtmp://host/app or rtmps://host/app');
    await eventually(async () => (await page.getByRole('textbox', { name: 'Server' }).inputValue()) === '', 5000, 'server reverted');
    await page.keyboard.press('Escape');
    await page.locator('#editor').waitFor({ state: 'hidden' });

    // Add mode defaults to TikTok when YouTube is there, else YouTube.
    await page.getByRole('button', { name: '+ Add destination' }).click();
    assert.equal(await page.getByRole('radio', { name: 'YouTube', exact: true }).getAttribute('aria-checked'), 'true');
    await page.screenshot({ path: path.join(shots, 'editor-add.png') });
    await page.setViewportSize({ width: 700, height: 1400 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'flow-narrow.png'), fullPage: true });
    assert.equal(await page.locator('#wires').isHidden(), true, 'no wires when stacked');

    // Deep links: a known id opens its editor, an unknown one nothing; the fragment goes.
    const deep = await open(l, '#dest=record');
    await deep.getByRole('heading', { name: /Record to file/ }).waitFor();
    assert.equal(new URL(deep.url()).hash, '');
    const none = await open(l, '#dest=nope');
    // The link is handled once the setup is in: the fragment goes, and nothing opens.
    await eventually(async () => new URL(none.url()).hash === '', 5000, 'the fragment to go');
    assert.equal(await none.locator('#editor').isHidden(), true);
  } finally { await l.cleanup(); }
});

test('lane menu: Enhanced Broadcasting offered where it may be', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    await l.call('POST', 'encoders', { label: 'Laptop' });
    await l.call('POST', 'destinations', { platform: 'twitch', source: { encoder: 'laptop' }, key: 'live_x' });
    const page = await open(l);
    await page.getByRole('button', { name: 'Menu of Main' }).click();
    assert.equal(await page.getByRole('menuitemcheckbox', { name: 'Twitch Enhanced Broadcasting' }).count(), 0, 'main feeds no Twitch');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Menu of Laptop' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Twitch Enhanced Broadcasting' }).click();
    await toastSays(page, 'Saved');
    await eventually(async () => (await l.json('settings')).encoders.find(e => e.name === 'laptop').enhanced, 5000, 'enhanced');
    await page.getByRole('button', { name: 'Menu of Laptop' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'With a vertical canvas' }).click();
    await page.locator('[data-src="laptop:vertical"]').waitFor();
    await page.getByRole('button', { name: 'Menu of Laptop' }).click();
    assert.equal(await page.getByRole('button', { name: /Remove encoder/ }).isDisabled(), true);
  } finally { await l.cleanup(); }
});
