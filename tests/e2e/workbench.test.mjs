// The workbench in Chromium against the program in serve mode and a spawned dev service: signing
// in, topping up, a forced sign-out, composing and submitting a task to its download, editing,
// copying a history task, filtering and clearing. One service, one program and one browser serve
// every test of this file, yet no test counts on another: each brings the page to the sign-in
// state it needs and makes the tasks it looks at, so any one of them runs alone as well as in
// order. Balances are checked against the figure before the change, never as fixed sums.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterProgramEvent, endProcess, pngHeader, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium, trackEventStreams, waitForEventStream, waitForText, waitForLocator } from './helpers.mjs';

const CAP = 20_000;
const XSS = '<img src=x onerror="window.__injected=1">';
let dev;
let origin;
let app;
let home;
let browser;
let page;
const pageErrors = [];

const control = (...args) => dev.control(...args);

async function loginRequests() {
  const log = await control('requests?path=/api/user/login', undefined, 'GET');
  return log.requests.filter((r) => r.method === 'POST' && r.path === '/api/user/login').length;
}

// The account's balance in points as the service keeps it, read under a sign-in of its own, which
// is ended afterwards.
async function serviceBalance(username, password) {
  const login = await fetch(`${origin}/bff/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
  });
  assert.equal(login.status, 200, await login.clone().text());
  const cookie = login.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
  const session = await (await fetch(`${origin}/bff/session`, { headers: { Cookie: cookie } })).json();
  await fetch(`${origin}/bff/logout`, { method: 'POST', headers: { Cookie: cookie, Origin: origin } });
  assert.equal(session.loggedIn, true, JSON.stringify(session));
  return session.balance;
}

// The key of the account's desktop token (the one the program uses), fetched through the panel
// API under a sign-in of its own, which is ended afterwards.
async function accountKey(username, password) {
  const panel = async (path, access, body) => {
    const res = await fetch(`${origin}${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json', ...(access ? { Authorization: `Bearer ${access}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    assert.ok(res.status === 200 && answer.success !== false, `${path}: ${res.status} ${JSON.stringify(answer)}`);
    return answer.data;
  };
  const access = (await panel('/api/user/login', '', { username, password })).access_token;
  assert.ok(access, 'a panel sign-in');
  const tokens = (await panel('/api/token/?p=0&size=100', access)).items;
  const own = tokens.find((t) => t.name === '桌面客户端') || tokens[0];
  assert.ok(own, `a token of ${username}: ${JSON.stringify(tokens)}`);
  const { key } = await panel(`/api/token/${own.id}/key`, access, {});
  await panel('/api/user/auth/logout', access, {});
  return `Bearer ${key}`;
}

const row = (id) => page.locator(`#taskList [data-task-id="${id}"]`);
const logLine = (text) => page.locator('#logList .log-line', { hasText: text });

const waitFor = (locator, what, state) => waitForLocator(locator, what, state, CAP);

const DEMO_LABEL = /^演示用户 · 余额 (\d+(?:\.\d+)?) 积分$/;
const authLabel = async () => (await page.textContent('#authLabel')).trim();

// The login dialog lives on the workbench only.
async function onWorkbench() {
  if (await page.evaluate(() => window.__appView) === 'studio') return;
  await page.click('a[data-nav][href="/studio"]');
  await page.waitForFunction(() => window.__appView === 'studio', null, { timeout: CAP });
}

// Signs out if signed in; on the workbench that opens the login dialog through "auth:changed".
async function signOut() {
  await onWorkbench();
  if ((await page.textContent('#btnLogin')).trim() !== '退出登录') return;
  await page.click('#btnLogin');
  await waitForText(page, '#authLabel', '未登录', CAP);
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog after signing out');
}

// Signed in as the demo account (through the dialog unless the header shows it already), with the
// history merged and the models loaded; answers the balance the header shows.
async function signedIn() {
  await onWorkbench();
  if (!DEMO_LABEL.test(await authLabel())) {
    await signOut();
    // Signed out earlier, away from the workbench or with the dialog closed: the button opens it.
    if (await page.locator('#loginModal.hidden').count()) await page.click('#btnLogin');
    await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog');
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPwd', 'demo-pass-123');
    // A sign-in replaces the list with the merged history and ends with "tasks:changed"; a test
    // that works on rows starts after that, not in the middle of it.
    await afterProgramEvent(app, 'tasks:changed', () => page.press('#loginPwd', 'Enter'));
    await waitFor(page.locator('#loginModal.hidden'), 'the dialog closing after sign-in', 'attached');
    await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('authLabel').textContent.trim()),
      DEMO_LABEL.source, { timeout: CAP }).catch(() => { throw new Error('the header never showed the demo account'); });
  }
  await page.waitForFunction(() => document.getElementById('optModel').options.length >= 4, null, { timeout: CAP });
  return Number(DEMO_LABEL.exec(await authLabel())[1]);
}

// The row's id once a row whose prompt is `prompt` exists.
async function rowIdOf(prompt) {
  const handle = await page.waitForFunction((want) => {
    const boxes = document.querySelectorAll('#taskList .task-row .task-prompt');
    for (const b of boxes) if (b.value === want) return b.closest('.task-row').dataset.taskId;
    return null;
  }, prompt, { timeout: CAP }).catch(() => { throw new Error(`no row with the prompt ${JSON.stringify(prompt)}`); });
  return Number(await handle.jsonValue());
}

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  home = await mkdtemp(join(tmpdir(), 'velloran-wb-'));
  dev = await startDevService();
  origin = dev.origin;
  await control('policy', { pollIntervalMs: 500 }, 'PATCH');
  await control('video', { videoBytes: 700000 });
  app = await startProgram(origin, home);
  browser = await launchChromium();
  await trackEventStreams(browser.context);
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => d.accept());
  const session = app.sessionUrl;
  await page.goto(session);
  // The boot screen holds the keyboard while it shows; typing starts once it is gone.
  await page.waitForFunction(() => window.__UIReady === true && window.__appView === 'studio' && !document.getElementById('vlBoot'));
  await waitForEventStream(page);
});

after(async () => {
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
});

test('sign-in: a wrong password is told; a double press sends one login', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await signOut();
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog on the workbench, signed out');
  const balance = await serviceBalance('demo', 'demo-pass-123');
  await page.fill('#loginUser', 'demo');
  await page.fill('#loginPwd', 'wrong-pass-1');
  await page.click('#btnLoginSubmit');
  await page.waitForFunction(() => /用户名或密码错误/.test(document.getElementById('loginMsg').textContent),
    null, { timeout: CAP });
  assert.equal(await page.isEnabled('#btnLoginSubmit'), true);

  await control('requests', undefined, 'DELETE');
  await page.fill('#loginPwd', 'demo-pass-123');
  await page.dblclick('#btnLoginSubmit');
  await page.press('#loginPwd', 'Enter');
  await waitForText(page, '#authLabel', `演示用户 · 余额 ${balance} 积分`, CAP);
  await waitFor(page.locator('#loginModal.hidden'), 'the dialog closing after sign-in', 'attached');
  assert.equal(await loginRequests(), 1);
  assert.equal(await page.inputValue('#loginPwd'), '');
  assert.equal(await page.isVisible('#btnTopup'), true);
  await waitForText(page, '#btnLogin', '退出登录');
  // The models came with the sign-in: the composer offers the shelf by label.
  await page.waitForFunction(() => document.getElementById('optModel').options.length >= 4, null, { timeout: CAP });
  assert.equal(await page.$eval('#optModel', (s) => s.selectedOptions[0].textContent), 'Orin 2 标准');
});

test('top-up: the message stays readable, the dialog closes 0.8 s later with the new balance', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  const before = await signedIn();
  await page.click('#btnTopup');
  await page.fill('#topupCode', '  VLDEV-0050-BBBB-0002 ');
  // Note when the success message appears and when the dialog closes, from inside the page.
  await page.evaluate(() => {
    const marks = (window.__topupMarks = {});
    const modal = document.getElementById('topupModal');
    const msg = document.getElementById('topupMsg');
    new MutationObserver(() => {
      if (!marks.success && /充值成功/.test(msg.textContent)) {
        marks.success = performance.now();
        marks.openAtSuccess = !modal.classList.contains('hidden');
      }
    }).observe(msg, { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => {
      if (!marks.closed && modal.classList.contains('hidden')) marks.closed = performance.now();
    }).observe(modal, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#btnTopupSubmit');
  await waitFor(page.locator('#topupModal.hidden'), 'the top-up dialog closing', 'attached');
  const marks = await page.evaluate(() => window.__topupMarks);
  assert.equal(marks.openAtSuccess, true, 'the success message shows in the open dialog');
  assert.ok(marks.closed - marks.success >= 750, `closed ${marks.closed - marks.success} ms after the message`);
  await waitForText(page, '#authLabel', `演示用户 · 余额 ${before + 50} 积分`, CAP);
});

test('a sign-out from elsewhere opens the dialog on the workbench only', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await signedIn();
  const label = await authLabel();
  await page.click('a[data-nav][href="/console"]');
  await app.call('Logout');
  await waitForText(page, '#authLabel', '未登录', CAP);
  assert.equal(await page.isVisible('#loginModal'), false, 'the billing view may be browsed signed out');

  await page.click('a[data-nav][href="/studio"]');
  await app.call('Login', 'demo', 'demo-pass-123');
  await waitForText(page, '#authLabel', label, CAP);
  await app.call('Logout');
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog after "auth:changed"');
  await waitForText(page, '#authLabel', '未登录', CAP);

  await page.fill('#loginUser', 'demo');
  await page.fill('#loginPwd', 'demo-pass-123');
  await page.press('#loginPwd', 'Enter');
  await waitFor(page.locator('#loginModal.hidden'), 'the dialog closing after signing in again', 'attached');
});

// The native dialog of the desktop window, played by the test: the page asks OpenAssetFiles.
test('compose with two images picked through the import route, submit, and follow the task to its download', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  await signedIn();
  // Serve mode has no native dialog: the browser's file input picks, the import route stores.
  assert.equal(await page.evaluate(() => window.__velloranRuntime && window.__velloranRuntime.picker), 'import');
  const pick = async (selector, file) => {
    const chooser = page.waitForEvent('filechooser');
    await page.click(selector);
    await (await chooser).setFiles([file]);
  };
  const prompt = `海边的橘猫 ${XSS}`;
  // The composer keeps what an earlier task or copy set; this task's figures are its own.
  await page.selectOption('#optModel', 'vl-orin-2');
  await page.selectOption('#optAspect', '9:16');
  await page.selectOption('#optDuration', '10');
  await page.fill('#promptInput', prompt);
  await pick('.slot-row[data-kind="image"] .slot', { name: `${XSS}.png`, mimeType: 'image/png', buffer: pngHeader(4096) });
  await waitFor(logLine(`已放入图素材: ${XSS}.png`), 'the first image placed');
  await pick('.slot-row[data-kind="image"] .slot:not(.filled)', { name: 'ref-b.png', mimeType: 'image/png', buffer: pngHeader(4096) });
  await waitFor(logLine('已放入图素材: ref-b.png'), 'the second image placed');
  await waitForText(page, '.slot-row[data-kind="image"] .slot-title', '图片素材 (2个):');
  await page.selectOption('#optResolution', '720p');
  await waitForText(page, '#priceLabel', '本条预计: 10 积分（720P × 10秒，以提交时为准）');
  await page.click('#btnAddTask');
  const id = await rowIdOf(prompt);
  assert.equal(await page.inputValue('#promptInput'), '');
  // The paths are the server's, as the desktop dialog's would be: absolute, in the picked order.
  const images = (await app.call('GetTasks')).find((x) => x.id === id).images;
  assert.deepEqual(images.map((p) => p.split('/').pop()), [`${XSS}.png`, 'ref-b.png']);
  assert.ok(images.every((p) => p.startsWith('/')), JSON.stringify(images));
  await waitForText(page, '.slot-row[data-kind="image"] .slot-title', '图片素材 (0个):');
  assert.equal(await row(id).locator('.media-thumb').count(), 2);
  assert.equal(await row(id).locator('.task-params').textContent(),
    '模型:Orin 2 标准\u3000比例:9:16\u3000分辨率:720p\u3000时长:10秒');

  // Every download line the row shows, from inside the page.
  await page.evaluate((taskId) => {
    const seen = (window.__dlLines = []);
    const node = document.querySelector(`#taskList [data-task-id="${taskId}"] .task-dl`);
    new MutationObserver(() => { if (node.textContent) seen.push(node.textContent); })
      .observe(node, { childList: true, characterData: true, subtree: true });
  }, id);
  await row(id).getByRole('button', { name: '提交', exact: true }).click();
  await control('time', { speed: 4 });
  await page.waitForFunction((taskId) => {
    const r = document.querySelector(`#taskList [data-task-id="${taskId}"]`);
    return r && /已下载|失败/.test(r.querySelector('.status-text').textContent);
  }, id, { timeout: 90_000 }).catch(() => { throw new Error('the task did not end within 90 s'); });
  await control('time', { speed: 1 });
  assert.equal(await row(id).locator('.status-text').textContent(), '已下载',
    await row(id).locator('.task-error').textContent());
  // The saved path arrives with the list reload that follows the last change.
  await page.waitForFunction((taskId) => /^✅ \/.+\.mp4$/.test(
    document.querySelector(`#taskList [data-task-id="${taskId}"] .task-result`).textContent), id, { timeout: CAP })
    .catch(() => { throw new Error('no result line with the saved path'); });
  assert.equal(await row(id).locator('.task-bar-fill').evaluate((e) => e.style.width), '100%');
  const lines = await page.evaluate(() => window.__dlLines);
  assert.ok(lines.length > 0, 'a download line showed while downloading');
  for (const l of lines) assert.match(l, /^(正在连接下载源…|已下载 \S+ \S+ \/ \S+ \S+( · \S+ \S+\/s)?|下载完成，正在校验…)$/);

  // Prompts, file names and log lines stayed text.
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
});

test('edit a draft in place; cancel leaves edit mode', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await signedIn();
  // A model offering 15 s, whatever an earlier copy left in the composer.
  await page.selectOption('#optModel', 'vl-orin-2');
  await page.fill('#promptInput', '草稿一');
  await page.click('#btnAddTask');
  const id = await rowIdOf('草稿一');
  await row(id).getByRole('button', { name: '编辑', exact: true }).click();
  await waitForText(page, '#btnAddTask', `保存修改 #${id}`);
  assert.equal(await page.isVisible('#btnCancelEdit'), true);
  assert.equal(await page.inputValue('#promptInput'), '草稿一');
  await page.fill('#promptInput', '草稿一（改）');
  await page.selectOption('#optDuration', '15');
  await page.click('#btnAddTask');
  await waitFor(logLine(`已更新任务 #${id} (待提交)`), 'the update log line');
  assert.equal(await rowIdOf('草稿一（改）'), id);
  await waitForText(page, '#btnAddTask', '添加到任务列表');
  assert.equal(await page.isVisible('#btnCancelEdit'), false);
  await page.waitForFunction((taskId) => /时长:15秒/.test(
    document.querySelector(`#taskList [data-task-id="${taskId}"] .task-params`).textContent), id, { timeout: CAP });

  await row(id).getByRole('button', { name: '编辑', exact: true }).click();
  await page.click('#btnCancelEdit');
  await waitFor(logLine(`已取消编辑 #${id},后续添加将创建新任务`), 'the cancel log line');
  await waitForText(page, '#btnAddTask', '添加到任务列表');

  // A draft without references is not submitted.
  await row(id).getByRole('button', { name: '提交', exact: true }).click();
  await waitFor(logLine(`任务 #${id} 没有参考素材，请先添加图片/视频/音频后再提交`), 'the missing-reference line');
});

test('a history task is copied into the composer and saved as a new task', { skip: SKIP_WITHOUT_SERVICE, timeout: 90_000 }, async () => {
  await signedIn();
  // A job made by another client of the same account comes back as history at the next sign-in.
  // That client gets the account's key as the console does: a panel sign-in of its own, then the
  // key of the program's token.
  const bearer = await accountKey('demo', 'demo-pass-123');
  const made = await fetch(`${origin}/v1/videos`, {
    method: 'POST',
    headers: { Authorization: bearer, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'vl-quill-s', prompt: '别处提交的历史任务', duration: 5, resolution: '720p' }),
  });
  assert.equal(made.status, 200, await made.text());
  await app.call('Logout');
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog');
  await page.fill('#loginUser', 'demo');
  await page.fill('#loginPwd', 'demo-pass-123');
  await page.click('#btnLoginSubmit');
  const id = await rowIdOf('别处提交的历史任务');
  const prompt = row(id).locator('.task-prompt');
  assert.equal(await prompt.getAttribute('readonly'), '');
  assert.equal(await row(id).getByRole('button', { name: '提交', exact: true }).isDisabled(), true);

  await row(id).getByRole('button', { name: '编辑', exact: true }).click();
  await waitFor(logLine(`历史任务 #${id} 已作为新任务载入,保存后生成新任务(原历史记录不变)`), 'the history line');
  await waitForText(page, '#btnAddTask', '添加到任务列表');
  assert.equal(await page.$eval('#optModel', (s) => s.value), 'vl-quill-s');
  assert.equal(await page.$eval('#optDuration', (s) => s.value), '5');
  await page.fill('#promptInput', '别处提交的历史任务（副本）');
  await page.click('#btnAddTask');
  const copy = await rowIdOf('别处提交的历史任务（副本）');
  assert.notEqual(copy, id);
  assert.equal(await row(id).locator('.task-prompt').inputValue(), '别处提交的历史任务');
});

test('status filter, counts, and clearing finished tasks', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await signedIn();
  // Tasks of its own, whatever the list holds already: two drafts and one whose submission the
  // service refuses, which ends it at once.
  const create = (prompt, images) => app.call('CreateTask', {
    prompt, images, videos: [], audios: [], model: 'vl-orin-2', aspectRatio: '9:16', resolution: '720p', duration: '10',
  });
  const drafts = [await create('筛选草稿甲', []), await create('筛选草稿乙', [])];
  const imported = await fetch(`${app.origin}/__import?name=filter-ref.png`, {
    method: 'POST', headers: { ...app.auth, 'Content-Type': 'application/octet-stream' }, body: pngHeader(4096),
  });
  assert.equal(imported.status, 200, await imported.clone().text());
  const refused = await create('筛选被拒任务', [(await imported.json()).path]);
  await control('fault', { path: '/v1/videos', method: 'POST', status: 422,
    body: { error: { code: 'invalid_request', message: '参数不合法' } }, count: 1 });
  try {
    await row(refused).getByRole('button', { name: '提交', exact: true }).click();
    await waitFor(row(refused).locator('.status-text', { hasText: '失败' }), 'the refused task failing');
  } finally {
    await control('fault', undefined, 'DELETE');
  }

  const all = (await app.call('GetTasks')).length;
  await page.selectOption('#filterStatus', '待提交');
  // An empty list passes "every" while the filter is still being applied: wait for the drafts too.
  await page.waitForFunction((ids) => {
    const shown = [...document.querySelectorAll('#taskList .task-row')];
    return ids.every((id) => shown.some((r) => r.dataset.taskId === String(id)))
      && shown.every((r) => r.querySelector('.status-text').textContent === '待提交');
  }, drafts, { timeout: CAP });
  const shown = await page.locator('#taskList .task-row').count();
  await waitForText(page, '#taskCount', `筛选后 ${shown} 条 / 共 ${all} 条`);

  await page.selectOption('#filterStatus', '提交中');
  await waitFor(page.locator('#taskList .task-empty', { hasText: '暂无任务' }), 'the placeholder of an empty filter');
  await page.click('#btnFilterReset');
  await page.waitForFunction((n) => document.querySelectorAll('#taskList .task-row').length === n, all, { timeout: CAP });
  assert.equal(await page.textContent('#taskCount'), '');

  await page.click('#btnClearDone');
  await page.waitForFunction(() => ![...document.querySelectorAll('#taskList .status-text')]
    .some((s) => /已下载|已完成|失败/.test(s.textContent)), null, { timeout: CAP });
  const left = await app.call('GetTasks');
  assert.ok(left.every((t) => !['已下载', '已完成', '失败'].includes(t.status)), JSON.stringify(left.map((t) => t.status)));
  assert.deepEqual(drafts.map((id) => left.find((t) => t.id === id)?.status), ['待提交', '待提交'], 'drafts stay');
  assert.deepEqual(pageErrors, []);
});

test('registration: checks in order in the page, then the service; the user logs in next', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await signedIn();
  await waitForText(page, '#btnLogin', '退出登录');
  // Signing out on the workbench opens the dialog through "auth:changed".
  await page.click('#btnLogin');
  await waitForText(page, '#authLabel', '未登录', CAP);
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog after signing out');
  assert.equal(await page.isVisible('#registerFields'), false);

  await control('requests', undefined, 'DELETE');
  await page.fill('#loginUser', 'pages_user1');
  await page.fill('#loginPwd', 'short12');
  await page.click('#btnRegister');
  await waitForText(page, '#loginMsg', '密码长度需为 8-128 位');
  assert.equal(await page.isVisible('#registerFields'), true);
  await page.fill('#loginPwd', 'pages-pass-1');
  await page.fill('#loginPwd2', 'pages-pass-2');
  await page.click('#btnRegister');
  await waitForText(page, '#loginMsg', '两次输入的密码不一致');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPwd2');
  await page.fill('#loginPwd2', 'pages-pass-1');
  await page.click('#btnRegister');
  await waitForText(page, '#loginMsg', '首次注册必须填写充值卡密（注册即充值）');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginCard');
  const sent = await control('requests?path=/bff/register', undefined, 'GET');
  assert.equal(sent.requests.length, 0, 'the page sent nothing before its checks passed');

  await page.fill('#loginCard', 'VLDEV-0020-DDDD-0004');
  await page.click('#btnRegister');
  await page.waitForFunction(() => /^注册成功/.test(document.getElementById('loginMsg').textContent), null, { timeout: CAP });
  assert.equal(await page.isVisible('#registerFields'), false);
  assert.equal(await page.inputValue('#loginCard'), '');
  assert.equal(await page.inputValue('#loginPwd2'), '');
  await waitForText(page, '#authLabel', '未登录');

  await page.press('#loginPwd', 'Enter');
  await waitForText(page, '#authLabel', 'pages_user1 · 余额 20 积分', CAP);
});
