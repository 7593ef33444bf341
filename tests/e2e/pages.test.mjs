// The pages against a stand-in server: the real page scripts, a fake bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchChromium, startFakeServer, trackEventStreams, waitForEventStream, waitForText,
} from './helpers.mjs';

let browser;

before(async () => {
  browser = await launchChromium();
  await trackEventStreams(browser.context);
});

after(async () => {
  await browser?.close();
});

async function openPage(t) {
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  t.after(() => page.close().catch(() => {}));
  return { page, pageErrors };
}

// Resolves once `done()` holds, checking every 20 ms; fails naming `what` after 10 s.
async function waitForCalls(done, what) {
  const end = Date.now() + 10_000;
  while (!done()) {
    if (Date.now() > end) throw new Error(`${what}: not within 10 s`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const visibleViews = (page) =>
  page.$$eval('[data-view]', (els) => els.filter((e) => !e.hidden).map((e) => e.dataset.view));

test('desktop: workbench follows the backend through calls and events', { timeout: 60_000 }, async (t) => {
  const server = await startFakeServer({ desktop: true });
  t.after(() => server.close());
  const { page, pageErrors } = await openPage(t);

  await page.goto(server.sessionUrl);
  await waitForText(page, '#appVersion', '10.54');
  assert.equal(new URL(page.url()).pathname, '/studio');
  assert.deepEqual(await visibleViews(page), ['studio']);
  assert.equal(await page.evaluate(() => [window.__UIReady, window.__UI_SOURCE__, window.host.caps.kind].join()),
    'true,embedded,desktop');
  assert.equal(await page.isVisible('#btnOpenDownload'), true);
  await waitForText(page, '#authLabel', '未登录');
  assert.equal(await page.isVisible('#btnTopup'), false);
  // Signed out on the workbench: the login dialog opens; a click on its mask closes it.
  await page.locator('#loginModal:not(.hidden)').waitFor();
  await page.click('#loginModal', { position: { x: 5, y: 5 } });
  await page.locator('#loginModal.hidden').waitFor({ state: 'attached' });
  await waitForEventStream(page);

  // A task appears through "tasks:changed" or the reload after adding; its prompt enters as text.
  const prompt = '雨夜的霓虹街道 <img src=x onerror="window.__injected=1">';
  await page.fill('#promptInput', prompt);
  await page.click('#btnAddTask');
  const row = page.locator('#taskList [data-task-id="1"]');
  await row.waitFor();
  assert.equal(await row.locator('.task-prompt').inputValue(), prompt);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(server.state.calls.find(([m]) => m === 'CreateTask')[1], [{
    prompt, images: [], videos: [], audios: [], model: '', aspectRatio: '9:16', resolution: '1080p', duration: '30',
  }]);

  server.emit('task:progress', { id: 1, status: '生成中', progress: 0.42, videoUrl: '', downloaded: 0, downloadTotal: 0, downloadSpeed: 0 });
  await waitForText(page, '#taskList [data-task-id="1"] .status-text', '生成中');
  assert.equal(await row.locator('.task-bar-fill').evaluate((e) => e.style.width), '42%');

  // The download line follows the event's numbers; a result URL is never shown.
  const dl = row.locator('.task-dl');
  const progress = (extra) => server.emit('task:progress', {
    id: 1, status: '下载中', progress: 1, videoUrl: '', downloaded: 0, downloadTotal: 0, downloadSpeed: 0, ...extra,
  });
  progress({});
  await waitForText(page, '#taskList [data-task-id="1"] .task-dl', '正在连接下载源…');
  progress({ downloaded: 1048576, downloadTotal: 6291456, downloadSpeed: 262144 });
  await waitForText(page, '#taskList [data-task-id="1"] .task-dl', '已下载 1.0 MB / 6.0 MB · 256 KB/s');
  progress({ status: '已完成', videoUrl: 'https://files.example/secret-token/out.mp4' });
  await waitForText(page, '#taskList [data-task-id="1"] .task-result', '✅');
  assert.equal(await dl.isVisible(), false);
  assert.equal(await page.locator('text=secret-token').count(), 0);

  // A reload never overwrites what the user is typing in a row.
  const calls = () => server.state.calls.filter(([m]) => m === 'GetTaskChanges').length;
  const reloadsBefore = calls();
  await row.locator('.task-prompt').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('（补充）');
  server.state.tasks[0].prompt = '后台改过的提示词';
  server.emit('tasks:changed', null);
  await waitForCalls(() => calls() > reloadsBefore, 'the reload after "tasks:changed"');
  assert.equal(await row.locator('.task-prompt').inputValue(), `${prompt}（补充）`);
  // Leaving the box commits the edit.
  await page.click('#logList');
  await waitForCalls(() => server.state.calls.some(([m]) => m === 'UpdateTaskPrompt'), 'the inline prompt edit');
  assert.deepEqual(server.state.calls.find(([m]) => m === 'UpdateTaskPrompt')[1], [1, `${prompt}（补充）`]);

  server.emit('app:log', { text: '任务 #1 已提交' });
  await page.locator('#logList .log-line', { hasText: '任务 #1 已提交' }).waitFor();

  server.state.auth = { authed: true, account: 'lin@example.com', balance: 12.5 };
  server.emit('auth:changed', null);
  await waitForText(page, '#authLabel', 'lin@example.com · 余额 12.5 积分');
  assert.equal(await page.getAttribute('#authLabel', 'class'), 'account-state ok');
  assert.equal(await page.isVisible('#btnTopup'), true);

  // An empty prompt is stopped in the page.
  await page.fill('#promptInput', '   ');
  await page.click('#btnAddTask');
  await page.locator('#logList .log-line', { hasText: '提示词为空' }).waitFor();

  // Navigation: a view link pushes, a link to where we are does not, back returns.
  const before = await page.evaluate(() => history.length);
  await page.click('a[data-nav][href="/studio"]');
  assert.equal(await page.evaluate(() => history.length), before);
  await page.click('a[data-nav][href="/console"]');
  assert.equal(new URL(page.url()).pathname, '/console');
  assert.deepEqual(await visibleViews(page), ['console']);
  assert.equal(await page.getAttribute('body', 'data-current-view'), 'console');
  assert.deepEqual(await page.$$eval('a[data-nav].active', (as) => as.map((a) => a.getAttribute('href'))), ['/console']);
  await page.goBack();
  await page.waitForFunction(() => window.__appView === 'studio');
  assert.equal(new URL(page.url()).pathname, '/studio');

  // A reload on a view path stays there, and the list comes back from the backend.
  await page.reload();
  await page.locator('#taskList [data-task-id="1"]').waitFor();
  assert.deepEqual(await visibleViews(page), ['studio']);
  assert.deepEqual(pageErrors, []);
});

test('browser under a version prefix: view from the query, the browser host', { timeout: 60_000 }, async (t) => {
  const server = await startFakeServer({ desktop: false });
  t.after(() => server.close());
  const { page, pageErrors } = await openPage(t);
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });

  await page.goto(`${server.origin}/ui/20261123-29/index.html?view=%2Fconsole&x=1`);
  await page.waitForFunction(() => window.__appView === 'console');
  const url = new URL(page.url());
  assert.equal(url.pathname + url.search, '/ui/20261123-29/index.html?view=%2Fconsole');
  assert.deepEqual(await visibleViews(page), ['console']);
  assert.equal(await page.evaluate(() => [window.__UI_SOURCE__, window.__UI_VERSION__, window.host.caps.kind].join()),
    'remote,20261123-29,web');
  assert.ok(!consoleErrors.includes('[host] 未找到可用的宿主实现'), consoleErrors.join('\n'));
  assert.equal(await page.isVisible('#btnOpenDownload'), false);
  assert.equal(await page.evaluate(() => window.__UIReady), true);

  await page.click('a[data-nav][href="/docs"]');
  assert.equal(new URL(page.url()).search, '?view=%2Fdocs');
  assert.deepEqual(await visibleViews(page), ['docs']);

  // Only a plain primary click is taken over; the others keep the browser's meaning.
  const takenOver = await page.evaluate(() => {
    const a = document.querySelector('a[data-nav][href="/studio"]');
    const kinds = { plain: {}, ctrl: { ctrlKey: true }, middle: { button: 1 }, shift: { shiftKey: true } };
    const out = {};
    for (const [name, extra] of Object.entries(kinds)) {
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...extra });
      // Keep the browser from acting on the ones the router leaves alone.
      const stop = (e) => e.preventDefault();
      window.addEventListener('click', stop, { once: true });
      a.dispatchEvent(ev);
      out[name] = window.__appView;
      window.removeEventListener('click', stop);
      history.replaceState(null, '', '/ui/20261123-29/index.html?view=%2Fdocs');
      window.appNav.route();
    }
    return out;
  });
  assert.deepEqual(takenOver, { plain: 'studio', ctrl: 'docs', middle: 'docs', shift: 'docs' });

  // The shell is found on an unknown path too; the router sends it home.
  await page.goto(`${server.origin}/unknown`);
  await page.waitForFunction(() => window.__appView === 'home');
  assert.equal(new URL(page.url()).pathname, '/');
  assert.deepEqual(pageErrors, []);
});

test('serve mode picks references with the file input and the import route', { timeout: 60_000 }, async (t) => {
  const server = await startFakeServer({ desktop: true, picker: true });
  t.after(() => server.close());
  const { page, pageErrors } = await openPage(t);
  await page.goto(server.sessionUrl);
  await page.locator('#logList .log-line', { hasText: '已就绪' }).waitFor();
  await page.click('#loginModal', { position: { x: 5, y: 5 } });

  const pick = async (kind, files) => {
    const chooser = page.waitForEvent('filechooser');
    await page.click(`.slot-row[data-kind="${kind}"] .slot:not(.filled)`);
    const c = await chooser;
    assert.equal(c.isMultiple(), true);
    await c.setFiles(files);
  };
  const png = (name) => ({ name, mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') });
  // The first file of the row's kind goes into the slot, in the order picked.
  await pick('image', [{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }, png('a.png'), png('b.png')]);
  await page.locator('#logList .log-line', { hasText: '已放入图素材: a.png' }).waitFor();
  await pick('image', [png('<img src=x onerror="window.__injected=1">.png')]);
  await page.locator('#logList .log-line', { hasText: '已放入图素材: <img src=x' }).waitFor();
  await pick('audio', [png('c.png')]);
  await page.locator('#logList .log-line', { hasText: '所选文件没有匹配的音频素材' }).waitFor();
  assert.deepEqual(server.state.imports.map((i) => i.name).slice(0, 3), ['notes.txt', 'a.png', 'b.png']);

  await page.fill('#promptInput', '两张参考图');
  await page.click('#btnAddTask');
  await page.locator('#taskList [data-task-id="1"]').waitFor();
  assert.deepEqual(server.state.calls.find(([m]) => m === 'CreateTask')[1][0].images,
    ['/assets/imported/a.png', '/assets/imported/<img src=x onerror="window.__injected=1">.png']);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(pageErrors, []);
});
