// The dashboard in Debian's chromium against the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Lagwell, browser, eventually, publish, nginx, have, shots, settled } from './harness.mjs';

let b;
before(async () => { b = await browser(); });
after(async () => { await b.close(); });

async function open(l, query = '', size = { width: 1400, height: 900 }) {
  const ctx = await b.newContext({ viewport: size });
  const page = await ctx.newPage();
  page.on('pageerror', e => { throw e; });
  await page.goto(l.base + '/' + query);
  await page.getByText(/Delay off|Viewers/).first().waitFor();
  return page;
}
const toastSays = (page, text) => page.locator('#toast.shown', { hasText: text }).waitFor({ timeout: 5000 });
const state = async l => (await l.json('status')).delay;

test('offline: header, delay card, switch, length field and off mode', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l);
    await page.getByText('Delay off, viewers will see you live').waitFor();
    await page.locator('#ratePill', { hasText: 'OBS not sending' }).waitFor();  // once the feed is in
    assert.equal(await page.locator('#liveText').textContent(), 'Offline');
    assert.equal(await page.locator('#ver').textContent(), 'dev');
    await page.screenshot({ path: path.join(shots, 'dashboard-offline.png') });

    // The switch arms the delay while nothing is sent.
    const sw = page.getByRole('button', { name: 'Delay switch' });
    assert.equal(await sw.getAttribute('data-tip'), 'On: delay screen, then 30s behind');
    await sw.click();
    await page.getByText('Viewers will be').waitFor();
    assert.equal(await page.locator('#reading .big').textContent(), '30s');
    assert.equal((await state(l)).state, 'on');
    assert.equal(await sw.getAttribute('data-tip'), 'Off = cut to live');

    // Length: a comma is a decimal point; the unit multiplies; out of range is clamped.
    await page.getByLabel('Length unit').selectOption('60');
    await page.getByLabel('Delay length').fill('1,5');
    await page.getByLabel('Delay length').press('Enter');
    await eventually(async () => (await state(l)).length_s === 90, 5000, 'length 90');
    await page.getByLabel('Length unit').selectOption('1');
    await page.getByLabel('Delay length').fill('700');
    await page.getByLabel('Delay length').press('Enter');
    await toastSays(page, '5 s to 10 min');
    await eventually(async () => (await state(l)).length_s === 600, 5000, 'length 600');
    await eventually(async () => (await page.getByLabel('Delay length').inputValue()) === '600', 5000, 'field shows 600');

    // Too long for the RAM cap: the drive cost note.
    await l.call('POST', 'general', { ram_cap_mb: 128 });
    await page.reload();
    await page.locator('#driveNote', { hasText: '3.3 GB on your drive' }).waitFor();

    // Off mode: saved at once, reverted when refused.
    await page.getByRole('button', { name: 'Catch up' }).click();
    await eventually(async () => (await l.json('settings')).general.off_mode === 'catchup', 5000, 'off mode saved');
    await page.route('**/general', r => r.fulfill({ status: 409, contentType: 'text/plain', body: 'Nope.\n' }));
    await page.getByRole('button', { name: 'Cut' }).click();
    await toastSays(page, 'Nope.');
    await eventually(async () => page.locator('#modeCatch.sel').count(), 5000, 'choice reverted');
    await page.unroute('**/general');

    // Catching up with Catch up chosen: the switch does not cut to live.
    assert.equal((await l.call('GET', 'catchup')).status, 204);
    await page.getByText('Catching up, live in').waitFor();
    await sw.click();
    await toastSays(page, 'Catching up. Pick Cut to go live now');
    assert.equal((await state(l)).state, 'catching');
    assert.equal(await sw.getAttribute('data-tip'), 'Catching up. Pick Cut, then press: live now');

    // Test mode pill, then the program going away.
    await l.call('POST', 'test', { on: true });
    await page.locator('#testPill', { hasText: 'Test mode on' }).waitFor();
    await l.stop();
    await page.locator('#ratePill', { hasText: "Lagwell isn't running" }).waitFor();
  } finally { await l.cleanup(); }
});

test('bounds and platforms come from the settings document', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const served = await l.json('settings');
    const ctx = await b.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await ctx.newPage();
    page.on('pageerror', e => { throw e; });
    // Other bounds and another table than the program's own: the page follows them.
    await page.route(/\/settings$/, async r => {
      const res = await r.fetch();
      const doc = await res.json();
      doc.limits = { delay_s: { min: 10, max: 300 }, ram_slider_mb: { min: 256, max: 2048, step: 256 } };
      doc.platforms = [{ id: 'kick', name: 'Kick', server: '' }, { id: 'twitch', name: 'Twitch', server: 'rtmp://twitch.example/app' }];
      await r.fulfill({ response: res, json: doc });
    });
    await page.goto(l.base + '/');
    await page.getByRole('button', { name: '+ Add destination' }).click();
    const picker = page.getByRole('radiogroup', { name: 'Platform' }).getByRole('radio');
    assert.deepEqual(await picker.allTextContents(), ['Kick', 'Twitch']);
    await picker.filter({ hasText: 'Twitch' }).click();
    assert.equal(await page.getByRole('textbox', { name: 'Server' }).getAttribute('placeholder'), 'rtmp://twitch.example/app');
    assert.equal(await page.locator('#lenBox').getAttribute('data-tip'), '10 s to 5 min');
    await page.getByLabel('Delay length').fill('400');
    await page.getByLabel('Delay length').press('Enter');
    await toastSays(page, '10 s to 5 min');
    await eventually(async () => (await state(l)).length_s === 300, 5000, 'length 300');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const slider = page.locator('#ramCap');
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max'), await slider.getAttribute('step')], ['256', '2048', '256']);
    assert.equal(await slider.inputValue(), String(Math.round(served.general.ram_cap_mb / 256) * 256));

    // The program's own document: its slider range, its lengths.
    await page.unroute(/\/settings$/);
    await page.reload();
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const r = served.limits.ram_slider_mb;
    await eventually(async () => (await slider.getAttribute('max')) === String(r.max), 5000, 'slider range');
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('step')], [String(r.min), String(r.step)]);
    assert.equal(await page.locator('#lenBox').getAttribute('data-tip'), '5 s to 10 min');
    await ctx.close();
  } finally { await l.cleanup(); }
});

test('program text is shown as text, and an unchanged feed message writes nothing', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const evil = '<img src=x onerror=window.pwned=1>';
    assert.equal((await l.call('POST', 'encoders', { label: evil })).status, 200);
    const page = await open(l);
    await page.getByText(evil).first().waitFor();
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#flow img').count(), 0);
    await eventually(() => page.evaluate(() => lagwellDebug.lastFeed !== '' && lagwellDebug.setup.loaded), 5000, 'feed and setup');
    await settled(page);
    const w = await page.evaluate(() => {
      const d = lagwellDebug, before = d.writes;
      d.feed(d.lastFeed); d.feed(d.lastFeed);
      return d.writes - before;
    });
    assert.equal(w, 0, 'DOM writes for feed messages that change nothing');
  } finally { await l.cleanup(); }
});

test('settings dialog: memory, drive test, test mode, reset', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const dlg = page.getByRole('dialog', { name: 'Settings' });
    await dlg.getByText('Delays up to').waitFor();
    assert.match(await page.locator('#ramHint').textContent(), /^Delays up to .* stay in RAM at about 44 Mb\/s\. Longer ones use the drive\.$/);
    await dlg.getByText(/^Right now: /).waitFor();
    // A full drive: the dialog says what becomes of the cap meanwhile.
    const failing = { storage: { ram_used: 134217728, ram_cap: 67108864, disk_used: 0, drive_only: false, drive_too_slow: true,
      drive_error: 'write /media/usb/lagwell-spool/812-1/000003.seg: No space left on device' } };
    await page.route(/\/status$/, route => route.fulfill({ contentType: 'application/json', body: JSON.stringify(failing) }));
    await dlg.getByText('The drive failed: write /media/usb/lagwell-spool/812-1/000003.seg: No space left on device. ' +
      'The delay stays in RAM, past the cap, until the drive works again.').waitFor();
    await page.screenshot({ path: path.join(shots, 'dashboard-drive-failed.png') });
    await page.unroute(/\/status$/);
    await dlg.getByText(/^Right now: /).waitFor();
    await dlg.getByRole('button', { name: 'Test' }).click();
    await dlg.getByText(/MB\/s write, \d+ GB free\. (Good to go|Too slow)/).waitFor({ timeout: 30000 });
    await dlg.getByText('Test: don\'t send to platforms').click();
    await toastSays(page, 'Next stream: nothing is sent to platforms');
    assert.equal((await l.json('status')).test, true);
    await dlg.getByText('Drive only, keep my RAM free').click();
    await toastSays(page, 'Saved');
    assert.equal((await l.json('settings')).general.drive_only, true);
    await page.locator('#ramRow').waitFor({ state: 'hidden', timeout: 5000 });
    await dlg.getByText('A 30 s delay builds in 7 min 9 s at 7 %').waitFor();
    await page.screenshot({ path: path.join(shots, 'dashboard-settings.png') });
    const pct = dlg.getByRole('spinbutton', { name: 'Speed change' });
    await pct.fill('30');
    await pct.press('Enter');
    await toastSays(page, 'Speed change must be 2 to 25 %');
    await pct.fill('10');
    await pct.press('Enter');
    await toastSays(page, 'Saved');
    assert.equal((await l.json('settings')).general.speed_change_pct, 10);
    await dlg.getByText('A 30 s delay builds in 5 min 0 s at 10 %').waitFor();
    await dlg.getByRole('group', { name: 'After a dump' }).getByRole('button', { name: 'Slow down' }).click();
    await toastSays(page, 'Saved');
    assert.equal((await l.json('settings')).general.rebuild_mode, 'stretch');
    await dlg.locator('#rebuildStretch.sel').waitFor();
    await page.locator('#settings').screenshot({ path: path.join(shots, 'dashboard-settings-delay.png') });
    await dlg.getByRole('button', { name: 'Dock URL' }).click();
    await toastSays(page, 'Not available in this run');
    await dlg.getByRole('button', { name: 'Reset to a fresh setup' }).click();
    await dlg.getByText('Reset Lagwell to a fresh setup?').waitFor();
    await dlg.getByRole('button', { name: 'Reset', exact: true }).click();
    await toastSays(page, 'Fresh setup. Backup: settings');
    assert.equal((await l.json('settings')).general.drive_only, false);
  } finally { await l.cleanup(); }
});

test('live: timer, rate, building look, quit refused, alarm when the destination dies', { skip: !have('ffmpeg') || !have('nginx') }, async () => {
  const l = await (await Lagwell.start()).ready();
  const n = await nginx(path.join(l.home, 'nginx'));
  const obs = publish(l.rtmp, 'main/key');
  try {
    await l.call('POST', 'destinations', { platform: 'custom', source: { encoder: 'main' }, manual: false, server: 'rtmp://127.0.0.1:' + n.port + '/live' });
    const page = await open(l);
    await page.locator('#liveText', { hasText: /^Live 0:00:0\d$/ }).waitFor({ timeout: 20000 });
    await page.locator('#ratePill', { hasText: /Mb\/s · 1 source$/ }).waitFor({ timeout: 10000 });
    await page.getByRole('region', { name: 'Live status' }).getByText('sending', { exact: true }).waitFor({ timeout: 20000 });
    // The timer counts in the page.
    const t1 = await page.locator('#liveText').textContent();
    await eventually(async () => (await page.locator('#liveText').textContent()) !== t1, 3000, 'the timer to count');

    await page.getByRole('button', { name: 'Delay switch' }).click();
    await page.getByText('Viewers are').waitFor();
    await eventually(async () => (await page.locator('#reading .big').textContent()) !== '0s', 5000, 'the delay to build');
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-live-building.png') });

    // Built by playing slower instead, then left by playing faster.
    await l.call('GET', 'skip');
    await page.getByRole('button', { name: 'Slow down' }).click();
    await eventually(async () => (await l.json('settings')).general.build_mode === 'stretch', 5000, 'build mode saved');
    await page.getByRole('button', { name: 'Speed up' }).click();
    await eventually(async () => (await l.json('settings')).general.off_mode === 'speedup', 5000, 'off mode saved');
    assert.equal(await page.getByRole('button', { name: 'Delay switch' }).getAttribute('data-tip'), 'On: play 7 % slower until 30s behind');
    await l.call('POST', 'general', { speed_change_pct: 25 });
    await eventually(async () => (await page.getByRole('button', { name: 'Delay switch' }).getAttribute('data-tip')) === 'On: play 25 % slower until 30s behind', 5000, 'the stored speed change');
    await page.getByRole('button', { name: 'Delay switch' }).click();
    await page.getByText(/^Building \d+\.\d of 30 s, 1 min \d+ s left at 25 % slower$/).waitFor();
    await eventually(async () => (await state(l)).delay_s >= 1, 10000, 'the delay to grow');
    // What is built so far can be dumped already.
    await page.getByRole('button', { name: 'Dump' }).waitFor();
    await settled(page);
    await page.locator('#delay').screenshot({ path: path.join(shots, 'dashboard-slowing-down.png') });
    // Slowly, so that the page can be read on the way.
    assert.equal((await l.call('GET', 'speedup?pct=2')).status, 204);
    await page.getByText('Speeding up, live in').waitFor();
    await page.getByText(/^Viewers are \d+\.\d s behind, playing 2 % faster$/).waitFor();
    await settled(page);
    await page.locator('#delay').screenshot({ path: path.join(shots, 'dashboard-speeding-up.png') });
    await page.getByRole('button', { name: 'Delay switch' }).click();
    await toastSays(page, 'Speeding up. Pick Cut to go live now');
    await page.getByRole('button', { name: 'Cut' }).click();
    await page.getByRole('button', { name: 'Screen' }).click();
    await eventually(async () => (await l.json('settings')).general.build_mode === 'screen', 5000, 'build mode saved');
    await l.call('POST', 'general', { speed_change_pct: 7 });

    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Close Lagwell' }).click();
    await toastSays(page, 'Stop streaming in OBS first: closing Lagwell now would end your stream.');
    await page.getByRole('button', { name: 'Close settings' }).click();
    await l.call('GET', 'skip');

    // The only destination goes away: after 3 s the alarm says so.
    n.kill();
    await page.getByText('No destination is getting your stream. OBS still says live. Retrying...').waitFor({ timeout: 15000 });
    await page.screenshot({ path: path.join(shots, 'dashboard-alarm.png') });
    n.restart();
    await page.getByRole('alert').waitFor({ state: 'hidden', timeout: 30000 });
  } finally { obs.stop(); n.kill(); await l.cleanup(); }
});

test('an output down and back within 3 s raises no alarm', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l);
    const feed = (outputs) => JSON.stringify({ delay: { state: 'off', length_s: 30, delay_s: 0, left_s: 0 }, inputs: [{ name: 'main', in_mbps: 6, since_ms: Date.now(), tracks: [] }],
      outputs, test: false, version: 'dev', off_mode: 'cut' });
    const out = st => [{ name: 'main/custom', input: 'main', destination: 'custom', state: st }, { name: 'main/twitch', input: 'main', destination: 'twitch', state: 'sending' }];
    await page.evaluate(d => { lagwellDebug.stopFeed(); lagwellDebug.feed(d); }, feed(out('down')));
    await page.waitForTimeout(2000);  // down for 2 s: under the alarm's 3 s
    await page.evaluate(d => lagwellDebug.feed(d), feed(out('sending')));
    await page.waitForTimeout(1500);  // past the 3 s the first drop would have needed
    assert.equal(await page.locator('#alarm').isHidden(), true);
    await page.evaluate(d => lagwellDebug.feed(d), feed(out('down')));
    await page.getByText("custom isn't getting your stream. The others are fine.").waitFor({ timeout: 5000 });
  } finally { await l.cleanup(); }
});

test('live status names what costs picture and a platform that stopped taking the stream', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    await l.call('POST', 'destinations', { platform: 'custom', source: { encoder: 'main' }, manual: false, server: 'rtmp://127.0.0.1:9/live' });
    const page = await open(l);
    const advice = 'OBS sends a key frame every 8.3 s: set Keyframe Interval to 2 s in OBS (Settings > Output > Advanced)';
    const feed = JSON.stringify({ delay: { state: 'off', length_s: 30, delay_s: 0, left_s: 0 },
      inputs: [{ name: 'main', in_mbps: 6, since_ms: Date.now(), tracks: [], key_frame_s: 8.3, advice }],
      outputs: [{ name: 'main/custom', input: 'main', destination: 'custom', state: 'sending', stalled: true,
        last_error: 'stalled: the platform has taken nothing for 4s' }], test: false, version: 'dev', off_mode: 'cut' });
    await page.evaluate(d => { lagwellDebug.stopFeed(); lagwellDebug.feed(d); }, feed);
    const card = page.getByRole('region', { name: 'Live status' });
    await card.getByRole('note').filter({ hasText: advice }).waitFor({ timeout: 5000 });
    await card.getByText('stalled', { exact: true }).waitFor({ timeout: 5000 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-advice-stalled.png') });
  } finally { await l.cleanup(); }
});

test('tiles: Stream Deck links drive the program; the overlay designer builds the address', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l);
    await page.getByRole('button', { name: '+ Stream Deck', exact: true }).click();
    await page.getByRole('button', { name: 'Show links' }).click();
    const links = await page.locator('#deckRaw div').allTextContents();
    assert.deepEqual(links.map(u => u.slice(l.base.length)), ['/toggle', '/on', '/skip', '/catchup', '/dump', '/length/30']);
    // As a Stream Deck opens a website: a plain GET of the link.
    const visit = async u => (await page.request.get(u)).status();
    assert.equal(await visit(links[1]), 204);
    assert.equal((await state(l)).state, 'on');
    assert.equal(await visit(links[0]), 204);
    assert.equal((await state(l)).state, 'off');
    const refused = await page.request.get(links[4]);
    assert.equal(refused.status(), 409);
    assert.equal(await refused.text(), "Delay isn't on\n");
    await l.call('GET', 'length/45');
    assert.equal(await visit(links[5]), 204);
    assert.equal((await state(l)).length_s, 30);

    await page.getByRole('button', { name: '+ Overlay', exact: true }).click();
    await page.getByRole('button', { name: 'Badge' }).click();
    await page.getByRole('button', { name: 'Bottom left' }).click();
    await page.getByRole('button', { name: 'Show URL' }).click();
    const url = await page.locator('#ovlRaw').textContent();
    assert.equal(url, 'http://lagwell.localhost:' + l.http + '/' + l.view + '/overlay?style=badge&pos=bl&size=100&bg=85&alpha=100&logo=1&sec=1&hide=1');
    await page.screenshot({ path: path.join(shots, 'dashboard-tiles.png'), fullPage: true });
    // The choice is kept for the next visit.
    const again = await page.context().newPage();
    await again.goto(l.base + '/');
    await eventually(async () => (await again.locator('#ovlRaw').textContent()) === url, 5000, 'the same address');
  } finally { await l.cleanup(); }
});

test('dump: one press while the delay is on, in the dashboard and the dock', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l);
    assert.equal(await page.locator('#dumpBtn').isHidden(), true, 'no dump with the delay off');
    await l.call('GET', 'on');
    const dump = page.getByRole('button', { name: 'Dump' });
    await dump.waitFor();
    assert.equal(await dump.getAttribute('data-tip'), 'Cut the last 10 s before viewers see it');
    await dump.click();
    await toastSays(page, 'Cut the last 10 s');
    await page.locator('#dumpNote', { hasText: '10 s cut' }).waitFor({ timeout: 5000 });
    assert.equal((await state(l)).dump_s, 10);
    await settled(page);
    await page.mouse.move(0, 0);
    await page.locator('#delay').screenshot({ path: path.join(shots, 'dashboard-dump.png') });

    const dock = await open(l, '?dock', { width: 320, height: 600 });
    await dock.getByRole('button', { name: 'Dump' }).click();
    await dock.locator('#dumpNote', { hasText: '20 s cut' }).waitFor({ timeout: 5000 });
    await settled(dock);
    await dock.screenshot({ path: path.join(shots, 'dock-dump.png') });
    await l.call('GET', 'skip');
    await page.locator('#dumpBtn').waitFor({ state: 'hidden' });
  } finally { await l.cleanup(); }
});

test('update banner: ready, later, failed; a dev build says so on Check now', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const ctx = await b.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await ctx.newPage();
    let answer = { version: 'dev', busy: false, failed: '', updated: false, page: 'https://example.invalid/lagwell',
      available: { version: '0.2.0', notes: 'Faster start.' } };
    await page.route('**/update', r => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
    await page.goto(l.base + '/');
    await page.getByText('Update ready: Lagwell 0.2.0').waitFor();
    await page.getByText('Faster start.').waitFor();
    await page.screenshot({ path: path.join(shots, 'dashboard-update-ready.png') });
    await page.getByRole('button', { name: 'Later' }).click();
    await page.locator('#banner').waitFor({ state: 'hidden' });
    answer = { ...answer, available: undefined, failed: 'download: connection reset' };
    await page.evaluate(() => lagwellDebug.loadUpdate());
    await page.getByText('Update failed').waitFor();
    await page.getByText('Download: connection reset. Kept dev. Download the new one from example.invalid/lagwell.').waitFor();
    await page.unroute('**/update');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Lagwell dev build').waitFor();
    await page.getByRole('button', { name: 'Check now' }).click();
    await page.getByText("This is a dev build: it doesn't update.").waitFor();
  } finally { await l.cleanup(); }
});

test('dock view: compact, no animations', async () => {
  const l = await (await Lagwell.start()).ready();
  try {
    const page = await open(l, '?dock', { width: 320, height: 600 });
    await page.getByText('Destinations start when OBS goes live').waitFor();
    for (const id of ['#flow', '#tiles', '#adders', '#cog', '#ver', '#banner']) assert.equal(await page.locator(id).isHidden(), true, id);
    assert.equal(await page.locator('#openDash').isVisible(), true);
    const anim = await page.evaluate(() => getComputedStyle(document.querySelector('.dot')).animationName);
    assert.equal(anim, 'none');
    await page.screenshot({ path: path.join(shots, 'dock.png') });
    await page.getByRole('button', { name: 'Open the dashboard' }).click();
    await toastSays(page, 'Opened in your browser');
  } finally { await l.cleanup(); }
});
