// The pages in a plain browser, served by the dev service alone (no desktop program): signing in
// through the service's session cookie, a reference picked in the page, submission, the polling
// worker following the job to its end, the video as a browser download, and a cross-site form post
// to a cookie-authenticated write refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

import { DEVSERVICE, endProcess, pngHeader, startAndRead } from './processes.mjs';
import { launchChromium, waitForLocator } from './helpers.mjs';

const SKIP = DEVSERVICE ? false : 'VELLORAN_DEVSERVICE_BIN is needed';
const CAP = 30_000;

test('browser host: sign in, submit, follow, download; a cross-site write is refused', { skip: SKIP, timeout: 120_000 }, async () => {
  const dev = startAndRead(DEVSERVICE, ['--port', '0'], /^VELLORAN_DEVSERVICE_URL=(\S+)$/, {});
  const origin = await dev.line;
  let browser;
  let foreign;
  try {
    const control = (path, body) => fetch(`${origin}/__dev/${path}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    await control('time', { speed: 20 });
    browser = await launchChromium();
    const page = await browser.context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(`${origin}/studio`);
    await page.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
    assert.equal(await page.isVisible('#btnOpenDownload'), false, 'no folder to open in a browser');

    if (!(await page.isVisible('#loginModal'))) await page.click('#btnLogin');
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPwd', 'demo-pass-123');
    await page.press('#loginPwd', 'Enter');
    await page.waitForFunction(() => document.getElementById('authLabel').textContent.endsWith('余额 100 积分'), null, { timeout: CAP });
    const cookies = await browser.context.cookies(origin);
    const session = cookies.find((c) => c.httpOnly);
    assert.ok(session, `an HttpOnly session cookie (${JSON.stringify(cookies.map((c) => c.name))})`);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the page can read no credential');

    // A reference through the page's own file picker, then a task that uses it.
    const chooser = page.waitForEvent('filechooser');
    const picked = page.evaluate(() => window.host.app.OpenAssetFiles());
    await (await chooser).setFiles({ name: '参考.png', mimeType: 'image/png', buffer: pngHeader(6000) });
    const [ref] = await picked;
    const id = await page.evaluate((p) => window.host.app.CreateTask({
      prompt: '雨夜的霓虹街道', images: [p], videos: [], audios: [],
      model: 'vl-orin-2', aspectRatio: '9:16', resolution: '720p', duration: '5',
    }), ref);
    await page.evaluate((n) => window.host.app.SubmitTask(n), id);
    const row = page.locator(`#taskList [data-task-id="${id}"] .task-status`);
    await waitForLocator(row.filter({ hasText: '已完成' }), 'the job followed to its end by the polling worker', 'visible', 60_000);

    const download = page.waitForEvent('download', { timeout: CAP });
    await page.evaluate((n) => window.host.app.DownloadVideo(n), id);
    const file = await download;
    assert.match(file.suggestedFilename(), /雨夜的霓虹街道.*\.mp4$/);
    assert.ok((await file.failure()) === null, 'the download completed');

    // Another site's form posting to the service with the user's cookie: refused.
    foreign = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<form method="post" action="${origin}/bff/topup" enctype="text/plain">
        <input name='{"key":"VLDEV-0010-AAAA-0001","x":"' value='"}'></form>
        <script>document.forms[0].submit()</script>`);
    });
    await new Promise((r) => foreign.listen(0, 'localhost', r));
    const refused = page.waitForResponse((r) => r.url() === `${origin}/bff/topup`, { timeout: CAP });
    await page.goto(`http://localhost:${foreign.address().port}/`);
    // The session cookie is SameSite, so the browser does not even send it (401); the service
    // would refuse the foreign Origin as well (403). Either way nothing was topped up.
    assert.ok([401, 403].includes((await refused).status()), `status ${(await refused).status()}`);
    await page.goto(`${origin}/studio`);
    await page.waitForFunction(() => document.getElementById('authLabel').textContent.endsWith('余额 100 积分') ||
      /余额 9\d(\.\d+)? 积分$/.test(document.getElementById('authLabel').textContent), null, { timeout: CAP });
    assert.doesNotMatch(await page.textContent('#authLabel'), /余额 1[01]\d/, 'the foreign form topped up');
    assert.deepEqual(pageErrors, []);
  } finally {
    foreign?.close();
    await browser?.close();
    await endProcess(dev.child);
  }
});
