// The pages in a plain browser, served by the dev service alone (no desktop program): signing in
// through the service's session cookie, a reference picked in the page, submission (upload retries,
// the hash check that spares a second upload), the polling worker following the job to its end or
// to the service forgetting it, the video as a browser download, a lost session reopening the
// login dialog, a reload that keeps only drafts, a cross-site form post to a cookie-authenticated
// write refused, and a link with markup in a UI pack's version that runs nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

import { DEVSERVICE, endProcess, pngHeader, startDevService } from './processes.mjs';
import { launchChromium, waitForLocator } from './helpers.mjs';

const SKIP = DEVSERVICE ? false : 'VELLORAN_DEVSERVICE_BIN is needed';
const CAP = 30_000;

async function openSignedIn(browser, origin) {
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(`${origin}/studio`);
  await page.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
  await signIn(page);
  return { page, pageErrors };
}

// A signed-out studio opens the login dialog by itself once its start-up calls are answered; a
// click on "登录" before that would land under the dialog as it opens.
async function signIn(page) {
  await page.locator('#loginModal').waitFor({ state: 'visible', timeout: CAP });
  await page.fill('#loginUser', 'demo');
  await page.fill('#loginPwd', 'demo-pass-123');
  await page.press('#loginPwd', 'Enter');
  await page.waitForFunction(() => /余额 [\d.]+ 积分$/.test(document.getElementById('authLabel').textContent), null, { timeout: CAP });
}

async function pickReference(page, name, buffer) {
  const chooser = page.waitForEvent('filechooser');
  const picked = page.evaluate(() => window.host.app.OpenAssetFiles());
  await (await chooser).setFiles({ name, mimeType: 'image/png', buffer });
  return (await picked)[0];
}

test('browser host: sign in, submit, follow, download; a cross-site write is refused', { skip: SKIP, timeout: 120_000 }, async () => {
  const dev = await startDevService();
  const origin = dev.origin;
  let browser;
  let foreign;
  try {
    const { control } = dev;
    await control('time', { speed: 20 });
    browser = await launchChromium();
    const page = await browser.context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(`${origin}/studio`);
    await page.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
    assert.equal(await page.isVisible('#btnOpenDownload'), false, 'no folder to open in a browser');

    await signIn(page);
    await page.waitForFunction(() => document.getElementById('authLabel').textContent.endsWith('余额 100 积分'), null, { timeout: CAP });
    const cookies = await browser.context.cookies(origin);
    const session = cookies.find((c) => c.httpOnly);
    assert.ok(session, `an HttpOnly session cookie (${JSON.stringify(cookies.map((c) => c.name))})`);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the page can read no credential');

    // A reference through the page's own file picker, then a task that uses it.
    const ref = await pickReference(page, '参考.png', pngHeader(6000));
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

test('browser host: upload retries, a hash hit, the editor pop-up, text-to-image, a script, a forgotten job, a reload, a lost session', { skip: SKIP, timeout: 120_000 }, async () => {
  const dev = await startDevService();
  const origin = dev.origin;
  let browser;
  try {
    const { control } = dev;
    const uploadRequests = async () => (await (await fetch(`${origin}/__dev/requests?path=/up/`)).json()).requests
      .map((r) => `${r.method} ${r.path}`);
    // Jobs stay queued, so the worker keeps polling them for the rest of the test.
    await control('time', { speed: 0 });
    browser = await launchChromium();
    const { page, pageErrors } = await openSignedIn(browser, origin);
    const ref = await pickReference(page, '街角.png', pngHeader(9000));

    // Two refused form uploads, then the third attempt lands.
    await control('fault', { path: '/up/', method: 'POST', status: 503, body: { error: { code: 'upload_busy', message: '上传繁忙' } }, count: 2 });
    await control('requests', undefined, 'DELETE');
    const submit = (prompt) => page.evaluate(async ([p, r]) => {
      const app = window.host.app;
      const n = await app.CreateTask({ prompt: p, images: [r], videos: [], audios: [], model: 'vl-orin-2', aspectRatio: '16:9', resolution: '720p', duration: '5' });
      await app.SubmitTask(n);
      return (await app.GetTasks()).find((t) => t.id === n);
    }, [prompt, ref]);
    const first = await submit('第一条');
    assert.equal(first.status, '排队中');
    assert.deepEqual(await uploadRequests(), ['POST /up/check', 'POST /up/', 'POST /up/', 'POST /up/']);

    // The same content again: the service already has it, so no file is posted.
    await control('requests', undefined, 'DELETE');
    const second = await submit('第二条');
    assert.equal(second.status, '排队中');
    assert.deepEqual(await uploadRequests(), ['POST /up/check']);

    // The service forgets the second job: the task fails with the reason and polling stops.
    await control('fault', { path: `/v1/videos/${second.task_id}`, method: 'GET', status: 404, body: { error: { code: 'task_not_found', message: '任务不存在' } } });
    const row = (n) => page.locator(`#taskList [data-task-id="${n}"]`);
    await waitForLocator(row(second.id).locator('.task-status').filter({ hasText: '失败' }), 'the forgotten job failing', 'visible', CAP);
    assert.equal(await row(second.id).locator('.task-error').textContent(), '服务端查无此任务（可能已过期或不属于当前账号），请重新提交');

    // The image editor opens in a pop-up from the service's own origin; a saved stroke replaces
    // the picked picture, whose upload id no longer fits it.
    const drawn = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = '#c33';
      g.fillRect(0, 0, 64, 48);
      return c.toDataURL('image/png').split(',')[1];
    });
    const chooser = page.waitForEvent('filechooser');
    await page.click('#btnAssetDir');
    await (await chooser).setFiles({ name: '陈默.png', mimeType: 'image/png', buffer: Buffer.from(drawn, 'base64') });
    const logLine = (text) => page.locator('#logList .log-line', { hasText: text });
    const card = page.locator('#assetGrid .asset-card', { has: page.locator('.asset-name', { hasText: '陈默.png' }) });
    // The card shows the picked picture through an object URL of the page's own.
    await page.waitForFunction(() => [...document.querySelectorAll('#assetGrid .asset-card img')]
      .some((img) => img.src.startsWith(`blob:${window.location.origin}/`) && img.naturalWidth === 64), null, { timeout: CAP });
    const [editor] = await Promise.all([page.context().waitForEvent('page', { timeout: CAP }).catch(async (err) => { throw new Error(`${err.message}; log: ${(await page.locator('#logList').textContent()).slice(-400)}`); }), card.dblclick()]);
    await waitForLocator(logLine('编辑窗口已就绪: 陈默.png（64×48）'), 'the editor opening the picture', 'visible', CAP);
    assert.equal(new URL(editor.url()).origin, origin);
    const box = await editor.locator('#c').boundingBox();
    await editor.mouse.move(box.x + 5, box.y + 5);
    await editor.mouse.down();
    await editor.mouse.move(box.x + box.width - 5, box.y + box.height - 5, { steps: 5 });
    await editor.mouse.up();
    await editor.click('#save');
    await waitForLocator(logLine('素材已保存: 陈默.png'), 'the save logged', 'visible', CAP);
    const saved = (await page.evaluate(() => window.host.app.ListAssets())).find((a) => a.name === '陈默.png');
    assert.notEqual(saved.size, Buffer.from(drawn, 'base64').length, 'the picked file was replaced');
    await editor.close();

    // Text-to-image lands in the library under the wanted name; a script file picked in the page
    // parses into shots over the streamed answer.
    const image = await page.evaluate(() => window.host.app.generateImage({ prompt: '海边的灯塔', name: '灯塔/夜', resolution: '' }));
    assert.match(image.path, /^web\/[0-9a-z]+\/灯塔_夜\.png$/);
    const made = (await page.evaluate(() => window.host.app.ListAssets())).find((a) => a.path === image.path);
    assert.match(made.thumb, /^data:image\/jpeg;base64,/);
    const scriptChooser = page.waitForEvent('filechooser');
    const scriptPath = page.evaluate(() => window.host.app.OpenStoryboardFile());
    await (await scriptChooser).setFiles({ name: '剧本.txt', mimeType: 'text/plain', buffer: Buffer.from('场景：码头\n阿林：走吧。\n\n雨停了，「灯笼」亮起。') });
    const parsed = await page.evaluate(async (path) => window.host.app.parseStoryboard({
      script: await window.host.app.ReadTextFile(path), durationMode: 'fixed_15', quality: 'cheap',
    }), await scriptPath);
    assert.deepEqual([parsed.shots.length, parsed.props.length, parsed.shots[0].duration], [2, 1, 15]);

    // A reload keeps the draft from storage; the submitted tasks come back from the service's
    // history, read-only.
    const draft = await page.evaluate(() => window.host.app.CreateTask({ prompt: '还没提交的草稿', images: [], model: 'vl-orin-2' }));
    await page.reload();
    await page.waitForFunction(() => window.__UIReady === true);
    const tasks = await page.evaluate(async () => (await window.host.app.GetTasks()).map((t) => [t.task_id, t.prompt, t.readonly, t.status]));
    assert.deepEqual(tasks.filter((t) => !t[0]), [['', '还没提交的草稿', false, '待提交']], `drafts after the reload: ${JSON.stringify(tasks)}`);
    const history = tasks.filter((t) => t[0]);
    assert.deepEqual(history.map((t) => [t[0], t[2]]).sort(), [[first.task_id, true], [second.task_id, true]].sort());
    assert.ok(await row(draft).isVisible(), 'the draft is listed');
    const firstNow = await page.evaluate(async (id) => (await window.host.app.GetTasks()).find((t) => t.task_id === id).id, first.task_id);
    await waitForLocator(row(firstNow), 'the history task listed', 'visible', CAP);
    assert.equal(await row(firstNow).locator('textarea').evaluate((el) => el.readOnly), true);
    const refused = await page.evaluate(async () => {
      const t = (await window.host.app.GetTasks()).find((x) => x.readonly);
      return window.host.app.UpdateTask(t.id, { prompt: '改写' }).then(() => 'changed', (e) => e.message);
    });
    assert.equal(refused, '历史任务只读，请用「复制并编辑」生成新任务');

    // The session ends behind the page's back: the next poll answers 401 and the workbench asks
    // to sign in again.
    await browser.context.clearCookies();
    await waitForLocator(page.locator('#loginModal'), 'the login dialog after a lost session', 'visible', CAP);
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser?.close();
    await endProcess(dev.child);
  }
});

test('browser host: a link carrying markup in a pack version runs no script on the service origin', { skip: SKIP, timeout: 60_000 }, async () => {
  const dev = await startDevService();
  const origin = dev.origin;
  let browser;
  try {
    browser = await launchChromium();
    const page = await browser.context.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    // What a signed-in user might be sent; a page's images have failed or loaded by its load event.
    const markup = '1"><img src=x onerror="window.__pwned=1;alert(1)">';
    const answer = await page.goto(`${origin}/ui-packs/${encodeURIComponent(markup)}/index.html`);
    assert.equal(answer.status(), 404);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);
    assert.deepEqual(dialogs, []);
    // The pages refuse to sit in another site's frame.
    assert.equal(answer.headers()['x-frame-options'], 'SAMEORIGIN');
  } finally {
    await browser?.close();
    await endProcess(dev.child);
  }
});
