// The program in serve mode and the service's own pages (the browser host) in one browser: each
// keeps its own sign-in, and the program's session cookie stays with the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium, passBootScreen, waitForText } from './helpers.mjs';

const CAP = 30_000;

const signedIn = (page) => page.waitForFunction(
  () => /余额 [\d.]+ 积分$/.test(document.getElementById('authLabel').textContent), null, { timeout: CAP });

test('serve mode beside the browser host: both stay signed in',
  { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
    const dev = await startDevService();
    const origin = dev.origin;
    const home = await mkdtemp(join(tmpdir(), 'velloran-side-'));
    let app;
    let browser;
    try {
      app = await startProgram(origin, home);
      browser = await launchChromium();

      const web = await browser.context.newPage();
      await web.goto(`${origin}/studio`);
      await web.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
      await web.locator('#loginModal').waitFor({ state: 'visible', timeout: CAP });
      await web.fill('#loginUser', 'demo');
      await web.fill('#loginPwd', 'demo-pass-123');
      await web.press('#loginPwd', 'Enter');
      await signedIn(web);

      // The program's session, opened in the same browser after the service's.
      const desk = await browser.context.newPage();
      const token = app.auth.Authorization.slice('Bearer '.length);
      await desk.goto(`${app.origin}/__session?token=${token}`);
      await waitForText(desk, '#appVersion', '10.54', CAP);
      await passBootScreen(desk);
      assert.equal(await desk.evaluate(() => window.__velloranApp.GetAppVersion()), '10.54');

      // The service's page, reloaded, is still signed in; the program still answers its page.
      await web.reload();
      await web.waitForFunction(() => window.__UIReady === true);
      await signedIn(web);
      assert.equal(await desk.evaluate(() => window.__velloranApp.GetAppVersion()), '10.54');

      const names = (await browser.context.cookies()).map((c) => `${c.name}@${c.domain}`);
      assert.equal(new URL(app.origin).hostname === new URL(origin).hostname, false, names.join(', '));
    } finally {
      await browser?.close();
      await endProcess(app?.child, 'SIGKILL');
      await endProcess(dev.child);
    }
  });
