// The OBS dock page as OBS opens it: from disk, waiting for Lagwell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Lagwell, browser, eventually, shots } from './harness.mjs';

let b;
before(async () => { b = await browser(); });
after(async () => { await b.close(); });

test('the dock page follows Lagwell starting and stopping', async () => {
  const l = await (await Lagwell.start(true)).ready();
  try {
    const file = path.join(l.dir, 'dock.html');
    assert.equal((fs.statSync(file).mode & 0o777), 0o600);
    assert.ok(l.log().includes('OBS dock (works even while this is closed): file://' + file));
    assert.ok(l.log().includes('OBS script to start this with OBS: ' + path.join(l.dir, 'lagwell.lua')));
    const page = await (await b.newContext({ viewport: { width: 320, height: 600 } })).newPage();
    await page.goto('file://' + file);
    assert.equal(await page.title(), 'Lagwell dock');
    const frame = page.frameLocator('iframe[title="Lagwell"]');
    await frame.getByText('Destinations start when OBS goes live').waitFor({ timeout: 5000 });
    await page.screenshot({ path: path.join(shots, 'dock-in-obs.png') });
    await l.stop();
    await page.getByText('Open Lagwell to start. This dock switches to the dashboard on its own.').waitFor({ timeout: 7000 });
    await page.screenshot({ path: path.join(shots, 'dock-offline.png') });
    const started = Date.now();
    l.start();
    await l.ready();
    await page.locator('iframe[title="Lagwell"]').waitFor({ state: 'visible', timeout: 5000 });
    assert.ok(Date.now() - started < 5000);
  } finally { await l.cleanup(); }
});
