// UI packs with the real program and the dev service: a newer pack published by the service is
// what Chromium shows (the service marks its packs), and a pack download killed half-way leaves
// the pages in use as they were until the next start completes it. In the page: a pack that fails
// at load or never gets ready is rolled back to the built-in pages and not run again in the same
// session, and the boot screen follows a download, shows a failed one and retries it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, waitForText } from './helpers.mjs';
import { endProcess, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';

async function startService() {
  const dev = await startDevService();
  const origin = dev.origin;
  const { control } = dev;
  const publish = (version) => control('ui', { enabled: true, version, base: `${origin}/ui-packs` });
  return { child: dev.child, origin, control, publish };
}

// Polls the boot status until `done(status)`; fails naming the last status seen.
async function bootStatus(app, done, limitMs, what) {
  let last;
  const end = Date.now() + limitMs;
  for (;;) {
    last = await app.call('UIBootStatus');
    if (done(last)) return last;
    assert.ok(Date.now() < end, `${what}: not within ${limitMs} ms, last status ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Where the entry page sends a page now.
async function entryTarget(app) {
  const res = await fetch(`${app.origin}/`, { headers: app.auth, redirect: 'manual' });
  return res.status === 302 ? res.headers.get('location') : `built-in (${res.status})`;
}

function sessionUrl(app) {
  return `${app.origin}/__session?token=${app.auth.Authorization.slice('Bearer '.length)}`;
}

// The program's log lines ("app:log") from now on, read off its event stream.
async function watchLog(app) {
  const abort = new AbortController();
  const res = await fetch(`${app.origin}/__bridge/events`, { headers: app.auth, signal: abort.signal });
  const lines = [];
  (async () => {
    const decoder = new TextDecoder();
    let buf = '';
    for await (const piece of res.body) {
      buf += decoder.decode(piece, { stream: true });
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const frame = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const data = /^data: (.*)$/m.exec(frame);
        if (/^event: app:log$/m.test(frame) && data) lines.push(JSON.parse(data[1]).text);
      }
    }
  })().catch(() => {});
  return { lines, stop: () => abort.abort() };
}

// A program whose boot installed `version` from the dev service, with the knobs given set first.
async function programWithPack(dev, home, version, knobs) {
  await dev.control('features', knobs);
  await dev.publish(version);
  const app = await startProgram(dev.origin, home);
  await bootStatus(app, (s) => s.done && s.version === version, 30000, 'pack installed');
  return app;
}

// Waits until the page sits on the built-in pages, started and unmarked.
async function onBuiltInPages(page, limitMs) {
  await page.waitForURL((u) => !u.pathname.startsWith('/ui/'), { timeout: limitMs });
  await page.waitForFunction(() => window.__UIReady === true, null, { timeout: limitMs });
  assert.equal(await page.evaluate(() => window.__UI_SOURCE__), 'embedded');
  assert.equal(await page.locator('#uiPackMarker').count(), 0);
}

test('a newer pack from the service is what the page shows', { skip: SKIP_WITHOUT_SERVICE, timeout: 120000 }, async () => {
  const dev = await startService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-uipack-'));
  let app;
  let browser;
  try {
    await dev.publish('20261201-1');
    app = await startProgram(dev.origin, home);
    const st = await bootStatus(app, (s) => s.done, 30000, 'boot');
    assert.equal(st.error, '');
    assert.equal(st.version, '20261201-1');

    browser = await launchChromium();
    const page = await browser.context.newPage();
    await page.goto(sessionUrl(app));
    await waitForText(page, '#uiPackMarker', '界面包 20261201-1', 15000);
    assert.match(new URL(page.url()).pathname, /^\/ui\/20261201-1\//);

    // Safe mode: the built-in pages, without the marker.
    await page.goto(`${app.origin}/?safe=1`);
    await waitForText(page, '#appVersion', '10.54', 15000);
    assert.equal(await page.locator('#uiPackMarker').count(), 0);
  } finally {
    await browser?.close();
    await endProcess(app?.child);
    await endProcess(dev.child);
    await rm(home, { recursive: true, force: true });
  }
});

test('a pack download killed half-way: old pages until the next start completes it', { skip: SKIP_WITHOUT_SERVICE, timeout: 180000 }, async () => {
  const dev = await startService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-uipack-kill-'));
  let app;
  try {
    await dev.publish('20261201-1');
    app = await startProgram(dev.origin, home);
    await bootStatus(app, (s) => s.done && s.version === '20261201-1', 30000, 'first pack');
    assert.equal(await endProcess(app.child), 0);

    // Each pack file now takes a while: the program is killed after a few of them.
    await dev.control('features', { 'ui.fileDelayMs': 700 });
    await dev.publish('20261202-1');
    app = await startProgram(dev.origin, home);
    await bootStatus(app, (s) => s.phase === 'downloading' && s.received >= 2, 30000, 'download under way');
    await endProcess(app.child, 'SIGKILL');

    const ui = join(home, 'ui');
    assert.ok(!(await readdir(ui)).includes('20261202-1'), 'a half-written pack sits where packs are taken from');
    assert.equal(JSON.parse(await readFile(join(ui, 'current.json'), 'utf8')).version, '20261201-1');

    // The next start fetches the pack again, still slowly enough that the old pages are seen
    // first, but within the sync's deadline (12 s) whatever the number of page files: the delays
    // add up to a quarter of it, as each file also costs a request, a digest and a write.
    const files = Object.keys(JSON.parse(await readFile(new URL('../../frontend/dist/manifest.json', import.meta.url), 'utf8')).files || {}).length;
    await dev.control('features', { 'ui.fileDelayMs': Math.max(20, Math.floor(3000 / Math.max(1, files))) });
    app = await startProgram(dev.origin, home);
    assert.equal(await entryTarget(app), '/ui/20261201-1/index.html');
    const st = await bootStatus(app, (s) => s.done, 40000, 'second pack');
    assert.equal(st.error, '');
    assert.equal(st.version, '20261202-1');
    assert.equal(await entryTarget(app), '/ui/20261202-1/index.html');
    assert.deepEqual((await readdir(ui)).filter((n) => !n.endsWith('.json')).sort(), ['20261201-1', '20261202-1']);
  } finally {
    await endProcess(app?.child);
    await endProcess(dev.child);
    await rm(home, { recursive: true, force: true });
  }
});

test('a pack that fails at load is rolled back and not run again in the session', { skip: SKIP_WITHOUT_SERVICE, timeout: 120000 }, async () => {
  const dev = await startService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-uipack-broken-'));
  let app;
  let browser;
  let log;
  try {
    app = await programWithPack(dev, home, '20261201-1', { 'ui.brokenScript': true });
    log = await watchLog(app);
    browser = await launchChromium();
    const page = await browser.context.newPage();
    const thrown = [];
    page.on('pageerror', (err) => thrown.push(err.message));

    await page.goto(sessionUrl(app), { waitUntil: 'commit' });
    await onBuiltInPages(page, 20000);
    assert.equal(await entryTarget(app), 'built-in (200)');
    assert.deepEqual(thrown, ['pack script failed at load']);
    await waitUntil(() => log.lines.some((l) => l.startsWith('界面异常，回滚界面版本: script error: ')), 10000, 'the rollback in the log');

    // The pack comes back (the backend would take it again); this window's session remembers it failed.
    await rm(join(home, 'ui', 'embedded.lock'));
    assert.equal(await app.call('UIBootRetry'), true);
    await bootStatus(app, (s) => s.done && s.version === '20261201-1', 30000, 'pack installed again');
    assert.equal(await entryTarget(app), '/ui/20261201-1/index.html');

    await page.goto(`${app.origin}/`, { waitUntil: 'commit' });
    await page.waitForURL((u) => u.searchParams.get('safe') === '1', { timeout: 15000 });
    await onBuiltInPages(page, 15000);
    assert.deepEqual(thrown, ['pack script failed at load'], 'the failed pack ran again');
    assert.equal(await entryTarget(app), '/ui/20261201-1/index.html', 'rolled back a second time');
  } finally {
    log?.stop();
    await browser?.close();
    await endProcess(app?.child);
    await endProcess(dev.child);
    await rm(home, { recursive: true, force: true });
  }
});

test('a pack that never gets ready is rolled back after 10 s', { skip: SKIP_WITHOUT_SERVICE, timeout: 120000 }, async () => {
  const dev = await startService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-uipack-unready-'));
  let app;
  let browser;
  let log;
  try {
    app = await programWithPack(dev, home, '20261201-1', { 'ui.neverReady': true });
    log = await watchLog(app);
    browser = await launchChromium();
    const page = await browser.context.newPage();
    await page.goto(sessionUrl(app), { waitUntil: 'commit' });
    await waitForText(page, '#uiPackMarker', '界面包 20261201-1', 15000);

    await onBuiltInPages(page, 30000);
    await waitUntil(() => log.lines.includes('界面异常，回滚界面版本: watchdog: UI not ready in 10s'), 10000,
      `the watchdog's rollback in the log (${JSON.stringify(log.lines)})`);
    assert.equal(await entryTarget(app), 'built-in (200)');
  } finally {
    log?.stop();
    await browser?.close();
    await endProcess(app?.child);
    await endProcess(dev.child);
    await rm(home, { recursive: true, force: true });
  }
});

test('the boot screen follows a download, shows its failure and retries into the new pack', { skip: SKIP_WITHOUT_SERVICE, timeout: 120000 }, async () => {
  const dev = await startService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-uipack-boot-'));
  let app;
  let browser;
  try {
    // Slow files, so the download is seen, and a wrong digest, so it fails.
    await dev.control('features', { 'ui.fileDelayMs': 500, 'ui.badDigest': true });
    await dev.publish('20261201-1');
    app = await startProgram(dev.origin, home);
    browser = await launchChromium();
    const page = await browser.context.newPage();
    await page.goto(sessionUrl(app));

    const status = () => page.locator('#vlBootStatus').textContent();
    await page.waitForFunction(() => /^正在下载新界面 \d+\/\d+…$/.test(document.querySelector('#vlBootStatus')?.textContent || ''),
      null, { timeout: 15000 }).catch(async (err) => { throw new Error(`no download progress (${await status()}): ${err.message}`); });
    await page.waitForFunction(() => document.querySelector('#vlBootStatus')?.textContent.startsWith('新界面加载失败：'),
      null, { timeout: 20000 }).catch(async (err) => { throw new Error(`no failure shown (${await status()}): ${err.message}`); });
    assert.equal(await status(), '新界面加载失败：界面更新失败，使用本地界面');
    assert.equal(await page.locator('#vlBootSkip').textContent(), '先跳过，用现有界面');
    assert.ok(await page.locator('#vlBootRetry').isVisible());
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'vlBootRetry');

    // Fixed at the service; the keyboard alone retries, and the new pack opens.
    await dev.control('features', { 'ui.fileDelayMs': null, 'ui.badDigest': null });
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.pathname.startsWith('/ui/20261201-1/'), { timeout: 30000 });
    await waitForText(page, '#uiPackMarker', '界面包 20261201-1', 15000);
    await page.waitForFunction(() => window.__UIReady === true, null, { timeout: 15000 });
    assert.equal(await page.locator('#vlBoot').count(), 0, 'a second boot screen after the switch');
  } finally {
    await browser?.close();
    await endProcess(app?.child);
    await endProcess(dev.child);
    await rm(home, { recursive: true, force: true });
  }
});
