// The dashboard's update banner against a real update: a 0.1.0 copy of the
// program, a release server of the test's own with 0.1.1, and the hand-over
// that the page follows onto the new version, or the failure it reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Lagwell, browser, eventually, releases, releaseServer, shots, settled } from './harness.mjs';

let b;
before(async () => { b = await browser(); });
after(async () => { await b.close(); });

// The 0.1.0 copy in a folder of its own (an update replaces the program file).
async function oldCopy(rel, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lagwell-app-'));
  const exe = path.join(dir, 'lagwell');
  fs.copyFileSync(releases.old, exe);
  fs.chmodSync(exe, 0o755);
  const l = await (await Lagwell.start(false, { binary: exe, env: { ...rel.env, ...env } })).ready();
  l.appDir = dir;
  return l;
}

async function running(l) {
  try { return (await fetch('http://127.0.0.1:' + l.http + '/ping.gif')).ok; } catch { return false; }
}

// The copy that runs now may be one the harness did not start.
async function finish(l, rel) {
  if (await running(l)) await l.call('POST', 'quit');
  await eventually(async () => !(await running(l)), 30000, 'Lagwell to quit');
  await l.cleanup();
  await rel.close();
  fs.rmSync(l.appDir, { recursive: true, force: true });
}

async function dashboard(l) {
  const ctx = await b.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  page.on('pageerror', e => { throw e; });
  await page.goto(l.base + '/');
  return page;
}

test('update now: download progress, hand-over, and the page follows onto the new version', async () => {
  const rel = await releaseServer(fs.mkdtempSync(path.join(os.tmpdir(), 'lagwell-rel-')), releases.next);
  const l = await oldCopy(rel);
  try {
    const page = await dashboard(l);
    // The daily check finds it two seconds after the start.
    const banner = page.locator('#banner');
    await banner.getByText('Update ready: Lagwell 0.1.1').waitFor({ timeout: 30000 });
    await banner.getByText('Faster start, and the delay screen follows your canvas.').waitFor();
    await page.locator('#updReady').waitFor();
    assert.equal(await page.locator('#ver').textContent(), 'v0.1.0');
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-update-real-ready.png') });

    await banner.getByRole('button', { name: 'Update now' }).click();
    await banner.getByText('Updating').waitFor();
    await banner.getByText(/^Downloading [1-9]\d* of \d+ MB\. Your settings stay\.$/).waitFor({ timeout: 30000 });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-update-real-downloading.png') });

    // The old copy ends after the hand-over; the page reloads onto the new one.
    await l.exited;
    assert.equal(l.proc.exitCode, 0);
    await page.locator('#ver', { hasText: 'v0.1.1' }).waitFor({ timeout: 60000 });
    const u = await l.json('update');
    assert.equal(u.version, '0.1.1');
    assert.equal(u.updated, true);
    await page.locator('#banner').waitFor({ state: 'hidden' });
    await page.locator('#updReady').waitFor({ state: 'hidden' });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-update-real-updated.png') });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Lagwell 0.1.1', { exact: true }).waitFor();
    assert.equal(await page.locator('#dailyLabel').getAttribute('data-tip'),
      'One small file a day from lagwell.app. Nothing about you is sent. Never installs by itself.');
  } finally { await finish(l, rel); }
});

test('a new copy that never hands over: the banner says so and the old copy stays', async () => {
  const rel = await releaseServer(fs.mkdtempSync(path.join(os.tmpdir(), 'lagwell-rel-')), releases.next);
  const l = await oldCopy(rel, { LAGWELL_FAIL_HANDOFF: '1' });
  try {
    const page = await dashboard(l);
    const banner = page.locator('#banner');
    await banner.getByText('Update ready: Lagwell 0.1.1').waitFor({ timeout: 30000 });
    await banner.getByRole('button', { name: 'Update now' }).click();
    await page.locator('#toast.shown', { hasText: 'Update failed, kept 0.1.0: the new version closed at start (exit status 1)' })
      .waitFor({ timeout: 60000 });
    await banner.getByText('Update failed').waitFor();
    await banner.getByText('The new version closed at start (exit status 1). Kept 0.1.0. Download the new one from lagwell.app/lagwell.').waitFor();
    // The feed no longer offers the release.
    await page.locator('#updReady').waitFor({ state: 'hidden' });
    assert.equal(l.proc.exitCode, null);
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'dashboard-update-real-failed.png') });
  } finally { await finish(l, rel); }
});
