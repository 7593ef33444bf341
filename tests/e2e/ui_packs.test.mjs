// UI packs with the real program and the dev service: a newer pack published by the service is
// what Chromium shows (the service marks its packs), and a pack download killed half-way leaves
// the pages in use as they were until the next start completes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, waitForText } from './helpers.mjs';
import { DEVSERVICE, SKIP_WITHOUT_SERVICE, endProcess, startAndRead, startProgram } from './processes.mjs';

async function startService() {
  const dev = startAndRead(DEVSERVICE, ['--port', '0'], /^VELLORAN_DEVSERVICE_URL=(\S+)$/, {});
  const origin = await dev.line;
  const control = async (path, body) => {
    const res = await fetch(`${origin}/__dev/${path}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${path}: ${await res.text()}`);
  };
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
    const session = `${app.origin}/__session?token=${app.auth.Authorization.slice('Bearer '.length)}`;
    await page.goto(session);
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
    // first, but within the sync's deadline whatever the number of page files.
    const files = Object.keys(JSON.parse(await readFile(new URL('../../frontend/dist/manifest.json', import.meta.url), 'utf8')).files || {}).length;
    await dev.control('features', { 'ui.fileDelayMs': Math.max(20, Math.floor(6000 / Math.max(1, files))) });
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
