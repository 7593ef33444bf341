// The browser host in Chromium against a stand-in of the service's own HTTP endpoints: cookie
// session, history, uploads by hash, job creation, status polling through the worker, downloads
// and the streamed storyboard parse. No desktop bridge is served, so the browser host is chosen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { DIST, launchChromium } from './helpers.mjs';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml' };
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c63f8cfc0f01f0005000201a5d0b1b70000000049454e44ae426082', 'hex');

// Waits until `check`, evaluated in the page (a promise there is awaited), answers true. The
// page's own waitForFunction does not await a promise: any promise counts as true at once.
async function untilInPage(page, check, arg, what) {
  const limit = Date.now() + 20000;
  while (Date.now() < limit) {
    if (await page.evaluate(check, arg)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function service({ noWorker = false } = {}) {
  const s = {
    loggedIn: true, knownHashes: new Set([createHash('sha256').update(PNG).digest('hex')]),
    uploads: 0, jobs: [], history: [], polls: 0, polled: [], pollCode: 200, job: { status: 'queued' }, chat: null,
  };
  const json = (res, code, body) => { res.writeHead(code, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  const body = (req) => new Promise((resolve) => { const c = []; req.on('data', (d) => c.push(d)); req.on('end', () => resolve(Buffer.concat(c))); });
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    if (p === '/bff/login') {
      const { password } = JSON.parse(await body(req));
      if (password !== 'pw') return json(res, 401, { message: '用户名或密码错误' });
      s.loggedIn = true;
      return json(res, 200, { ok: true });
    }
    if (p === '/bff/session') return json(res, 200, { loggedIn: s.loggedIn, name: 'lin', balance: 12 });
    if (p === '/api/token/' && req.method === 'GET') return json(res, 200, { success: true, data: { items: s.tokens || [] } });
    if (p === '/api/token/' && req.method === 'POST') {
      const { name } = JSON.parse(await body(req));
      s.tokens = [...(s.tokens || []), { id: (s.tokens || []).length + 1, name, status: 1 }];
      return json(res, 200, { success: true, message: '' });
    }
    if (/^\/api\/token\/\d+\/key$/.test(p)) return json(res, 200, { success: false, message: '密钥服务暂不可用' });
    if (p === '/bff/logout') {
      const was = s.loggedIn;
      s.loggedIn = false;
      return was ? json(res, 200, { ok: true }) : json(res, 401, { message: '未登录' });
    }
    if (p === '/bff/tasks') return s.loggedIn ? json(res, 200, { items: s.history }) : json(res, 401, { message: 'no' });
    if (p === '/caps') return json(res, 200, { models: [{ model: 'm1', maxReference: 2, maxPromptChars: 50 }], options: {}, client: { pollIntervalMs: 500, image: {} } });
    if (p === '/up/check') {
      const { sha256 } = JSON.parse(await body(req));
      return json(res, 200, s.knownHashes.has(sha256) ? { exists: true, assetId: 'as-known' } : { exists: false });
    }
    if (p === '/up/') { await body(req); s.uploads++; return json(res, 200, { assetId: 'as-new' }); }
    if (p === '/v1/videos' && req.method === 'POST') {
      const sent = JSON.parse(await body(req));
      if (s.holdJobs) await s.holdJobs;
      s.jobs.push(sent);
      return json(res, 200, { data: { task_id: 'job-' + s.jobs.length } });
    }
    if (p.startsWith('/v1/videos/')) {
      s.polls++;
      s.polled.push(decodeURIComponent(p.slice('/v1/videos/'.length)));
      if (s.jobStatus && s.jobStatus[s.polled.at(-1)]) return json(res, 200, s.jobStatus[s.polled.at(-1)]);
      return s.pollCode === 200 ? json(res, 200, s.job) : json(res, s.pollCode, { message: 'x' });
    }
    if (p.startsWith('/bff/download/')) {
      if (s.holdDownload) await s.holdDownload;
      res.writeHead(200, { 'Content-Type': 'video/mp4' });
      return res.end(Buffer.alloc(1000, 1));
    }
    if (p === '/v1/chat/completions') {
      s.chat = JSON.parse(await body(req));
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const parts = [': ping\r\n\r\n', 'data: {"choices":[{"delta":{"content":"{\\"shots\\""}}]}\r\n', '\r\ndata: {"choices":[{"delta":{"content":":[]}"}}]}\n\ndata: [DONE]\n\n'];
      for (const part of parts) { res.write(part); await new Promise((r) => setImmediate(r)); }
      return res.end();
    }
    if (p.startsWith('/__bridge/') || (noWorker && p === '/poll-worker.js')) { res.writeHead(404); return res.end(); }
    const rel = /\.[a-z0-9]+$/i.test(p) ? p.slice(1) : 'index.html';
    try {
      const data = await readFile(normalize(join(DIST, rel)));
      res.writeHead(200, { 'Content-Type': TYPES[extname(rel)] || 'application/octet-stream' });
      res.end(data);
    } catch { res.writeHead(404); res.end(); }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    s, origin: `http://127.0.0.1:${server.address().port}`,
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  })));
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function open(t, svc) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(() => page.close().catch(() => {}));
  await page.goto(`${svc.origin}/studio`);
  await page.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
  await page.evaluate(() => {
    window.__seen = { auth: 0, progress: [], logs: [] };
    window.host.on('auth:changed', () => { window.__seen.auth++; });
    window.host.on('task:progress', (p) => window.__seen.progress.push(p));
    window.host.on('app:log', (p) => window.__seen.logs.push(p.text));
  });
  return { page, errors };
}

test('browser host: a known upload posts no file, the worker follows the job, the file downloads', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);

  assert.deepEqual(await page.evaluate(() => ({ ...window.host.caps })), {
    kind: 'web', nativeDialog: false, localFs: false, diskDownload: false, credentialStore: false, quit: false, events: 'poll',
    servedByService: true, uiPacks: false, editorWindow: false, programNotices: false, revealFile: false,
  });
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
  await chooser.setFiles([{ name: 'a.png', mimeType: 'image/png', buffer: PNG }, { name: 'notes.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('x') }]);
  const paths = await page.evaluate(() => window.__picked);
  assert.equal(paths.length, 1);
  assert.match(paths[0], /^web\/[0-9a-z]+\/a\.png$/);

  const id = await page.evaluate((p) => window.host.app.CreateTask({ prompt: ' 一只猫/在跳 ', images: [p], model: 'm1', aspectRatio: '16:9' }), paths[0]);
  await page.evaluate((n) => window.host.app.SubmitTask(n), id);
  assert.equal(svc.s.uploads, 0, 'the service knew the hash');
  const [{ clientTaskKey, ...sent }] = svc.s.jobs;
  assert.deepEqual([svc.s.jobs.length, sent], [1, { model: 'm1', prompt: '一只猫/在跳', duration: 5, resolution: '480p', aspectRatio: '16:9', referenceImages: [{ assetId: 'as-known' }] }]);
  assert.match(clientTaskKey, /^web-[0-9a-f-]{36}$/);

  svc.s.job = { status: 'in_progress', progress: 42 };
  await page.waitForFunction(() => window.__seen.progress.some((p) => p.progress === 0.42 && p.status === '生成中'));
  svc.s.job = { status: 'succeeded' };
  await page.waitForFunction(() => window.__seen.progress.some((p) => p.status === '已完成' && p.progress === 1));
  const finishedAt = svc.s.polled.length;

  const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate((n) => window.host.app.DownloadVideo(n), id)]);
  assert.equal(download.suggestedFilename(), 'job-1_一只猫 在跳.mp4');
  const task = await page.evaluate(async (n) => (await window.host.app.GetTasks()).find((x) => x.id === n), id);
  assert.deepEqual([task.status, task.video_path, task.task_id], ['已下载', 'job-1_一只猫 在跳.mp4', 'job-1']);
  // A finished task is no longer followed: while a second one is polled three times, the first is not asked.
  svc.s.jobStatus = { 'job-2': { status: 'queued' } };
  await page.evaluate(async (ref) => window.host.app.SubmitTask(await window.host.app.CreateTask({ prompt: '第二个', images: [ref], model: 'm1' })), paths[0]);
  const deadline = Date.now() + 15_000;
  while (svc.s.polled.filter((x) => x === 'job-2').length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual([...new Set(svc.s.polled.slice(finishedAt + 1))], ['job-2']);
  assert.deepEqual(errors, []);
});

test('browser host: a burst of 401 poll answers raises one auth change; the storyboard streams', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
  // Three pictures: a task's references are a set, so the same one three times would be one.
  await chooser.setFiles(['b.png', 'c.png', 'd.png'].map((name) => ({ name, mimeType: 'image/png', buffer: PNG })));
  const picked = await page.evaluate(() => window.__picked);
  assert.equal(picked.length, 3);
  const refusals = await page.evaluate(async (refs) => {
    const app = window.host.app;
    const cases = [
      { prompt: 'x', model: 'm1' },
      { prompt: 'x', images: refs, model: 'm1' },
      { prompt: '字'.repeat(51), images: [refs[0]], model: 'm1' },
    ];
    const out = [];
    for (const req of cases) {
      const n = await app.CreateTask(req);
      out.push(await app.SubmitTask(n).then(() => 'submitted', (e) => e.message));
    }
    return out;
  }, picked);
  assert.deepEqual(refusals, ['请至少上传 1 个参考素材后再提交', '当前时长档位最多 2 个参考素材(当前 3 个),请精简后重试', '提示词超过 50 字(当前 51 字),请精简后重试']);
  assert.deepEqual(svc.s.jobs, []);
  for (let i = 0; i < 3; i++) {
    await page.evaluate(async (ref) => window.host.app.SubmitTask(await window.host.app.CreateTask({ prompt: 'x', images: [ref], model: 'm1' })), picked[0]);
  }
  svc.s.pollCode = 401;
  const start = svc.s.polls;
  const deadline = Date.now() + 15_000;
  while (svc.s.polls < start + 9 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(svc.s.polls >= start + 9, 'three passes over three tasks');
  assert.equal(await page.evaluate(() => window.__seen.auth), 1);

  // Failing answers: the third in a row is logged once per task, later ones are not; then the
  // service forgets the tasks and they fail for good.
  svc.s.pollCode = 500;
  const from = svc.s.polls;
  while (svc.s.polls < from + 15 && Date.now() < deadline + 15_000) await new Promise((r) => setTimeout(r, 50));
  const retrying = await page.evaluate(() => window.__seen.logs.filter((l) => l.includes('状态查询连续失败:HTTP 500（仍在重试）')));
  assert.equal(retrying.length, 3);
  svc.s.pollCode = 404;
  await page.waitForFunction(() => window.__seen.logs.filter((l) => l.endsWith('服务端查无此任务，已停止轮询')).length === 3);
  const gone = await page.evaluate(async () => (await window.host.app.GetTasks()).filter((x) => x.task_id).map((x) => [x.status, x.error_msg]));
  assert.deepEqual(gone, Array(3).fill(['失败', '服务端查无此任务（可能已过期或不属于当前账号），请重新提交']));

  const parsed = await page.evaluate(() => window.host.app.parseStoryboard({ script: '剧本', durationMode: 'fixed_15', quality: 'expensive' }));
  assert.deepEqual(parsed, { shots: [] });
  assert.equal(svc.s.chat.model, 'sb-v14-gpt-15s');
  assert.deepEqual([svc.s.chat.stream, svc.s.chat.metadata], [true, { duration_mode: 'fixed_15' }]);
  assert.deepEqual(errors, []);
});

test('browser host: a reload keeps drafts and the numbers of tasks sent from here, the history brings submitted tasks back read-only', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  await page.evaluate(() => localStorage.clear());
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
  await chooser.setFiles([{ name: 'c.png', mimeType: 'image/png', buffer: PNG }]);
  const [ref] = await page.evaluate(() => window.__picked);
  const ids = await page.evaluate(async (p) => {
    const app = window.host.app;
    const draft = await app.CreateTask({ prompt: '草稿', images: [p], model: 'm1' });
    const sent = await app.CreateTask({ prompt: '已提交', images: [p], model: 'm1' });
    await app.SubmitTask(sent);
    return [draft, sent];
  }, ref);
  svc.s.job = { status: 'in_progress', progress: 10 };
  svc.s.history = [{ id: 70, task_id: 'job-1', status: '生成中', progress: 10, prompt: '已提交', created_at: 5, model: 'm1' }];
  // The history while the page stays open: the local number holds.
  assert.equal((await page.evaluate(() => window.host.app.Login('lin', 'wrong'))).msg, '用户名或密码错误');
  assert.deepEqual(await page.evaluate(() => window.host.app.Login('lin', 'pw')), { ok: true, msg: '登录成功', account: 'lin', balance: 0 });
  const before = await page.evaluate(async () => (await window.host.app.GetTasks()).map((x) => [x.id, x.task_id, x.readonly]));
  assert.deepEqual(before, [[ids[1], 'job-1', true], [ids[0], '', false]]);

  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await page.reload();
  await page.waitForFunction(() => window.__UIReady === true);
  const after = await page.evaluate(async () => (await window.host.app.GetTasks()).map((x) => [x.id, x.task_id, x.readonly, x.status, x.prompt]));
  assert.deepEqual(after, [[ids[1], 'job-1', true, '生成中', '已提交'], [ids[0], '', false, '待提交', '草稿']]);
  const update = await page.evaluate((n) => window.host.app.UpdateTask(n, { prompt: 'x' }).then(() => 'ok', (e) => e.message), ids[1]);
  assert.equal(update, '历史任务只读，请用「复制并编辑」生成新任务');
  // The picked file is gone with the page; its entry and uploaded id stay.
  const assets = await page.evaluate(() => window.host.app.ListAssets());
  assert.deepEqual(assets.map((a) => [a.name, a.assetId]), [['c.png', 'as-known']]);
  assert.equal(await page.evaluate((p) => window.host.app.GetAssetImage(p), ref), '');
  assert.deepEqual(errors, []);
});

test('browser host: without the worker script the page polls by itself', { timeout: 60_000 }, async (t) => {
  const svc = await service({ noWorker: true });
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
  await chooser.setFiles([{ name: 'd.png', mimeType: 'image/png', buffer: PNG }]);
  svc.s.job = { status: 'running', progress: 0.5 };
  await page.evaluate(async () => window.host.app.SubmitTask(await window.host.app.CreateTask({ prompt: 'x', images: await window.__picked, model: 'm1' })));
  await page.waitForFunction(() => window.__seen.progress.some((p) => p.status === '生成中' && p.progress === 0.5));
  assert.deepEqual(errors, []);
});

test('browser host: signing out of a session that had already ended changes the sign-in once', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  for (const loggedIn of [true, false]) {
    svc.s.loggedIn = loggedIn;
    await page.evaluate(() => { window.__seen.auth = 0; });
    await page.evaluate(() => window.host.app.Logout());
    assert.equal(await page.evaluate(() => window.__seen.auth), 1, `signed in before: ${loggedIn}`);
  }
  assert.deepEqual(errors, []);
});

test('browser host: a reference is kept while its task is on its way; a file picked again after a reload comes back', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  const pick = async () => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
    await chooser.setFiles([{ name: 'kept.png', mimeType: 'image/png', buffer: PNG }]);
    return page.evaluate(() => window.__picked);
  };
  const [path] = await pick();

  let release;
  svc.s.holdJobs = new Promise((r) => { release = r; });
  const id = await page.evaluate((p) => window.host.app.CreateTask({ prompt: '在途', images: [p], model: 'm1' }), path);
  await page.evaluate((n) => { window.__submitted = window.host.app.SubmitTask(n); }, id);
  await untilInPage(page, (n) => window.host.app.GetTasks().then((l) => l.find((x) => x.id === n).status === '提交中'), id, 'the task on its way');
  const refused = await page.evaluate((p) => window.host.app.RemoveAsset(p), path);
  assert.equal(refused.ok, false, JSON.stringify(refused));
  assert.match(refused.msg, new RegExp(`#${id}`));
  release();
  await page.evaluate(() => window.__submitted);
  assert.equal(svc.s.jobs.length, 1, 'the submission went through with its reference');

  // After a reload the record stays but the file is gone; picking it again restores it.
  await page.reload();
  await page.waitForFunction(() => window.__UIReady === true);
  assert.equal(await page.evaluate((p) => window.host.app.GetAssetImage(p), path), '');
  const again = await pick();
  assert.deepEqual(again, [path]);
  assert.match(await page.evaluate((p) => window.host.app.GetAssetImage(p), path), /^data:image\/png;base64,/);
  assert.deepEqual(errors, []);
});

test('browser host: a token made whose key cannot be shown is listed, and the alert says it was made', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  await page.evaluate(() => window.appNav.navigate('/docs'));
  await page.fill('#tokenName', '脚本令牌');
  await page.click('#btnTokenCreate');
  await page.locator('.token-row', { hasText: '脚本令牌' }).waitFor({ timeout: 15_000 });
  await page.waitForFunction(() => !document.getElementById('btnTokenCreate').disabled);
  assert.deepEqual(alerts, ['令牌已创建，但显示密钥失败：密钥服务暂不可用。可在列表中点「显示」再试。']);
  assert.equal(svc.s.tokens.length, 1);
  assert.deepEqual(errors, []);
});

test('browser host: a history merge with a colliding number keeps numbers unique, and a download in flight still ends 已下载', { timeout: 60_000 }, async (t) => {
  const svc = await service();
  t.after(() => svc.close());
  const { page, errors } = await open(t, svc);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { window.__picked = window.host.app.OpenAssetFiles(); })]);
  await chooser.setFiles([{ name: 'm.png', mimeType: 'image/png', buffer: PNG }]);
  const [ref] = await page.evaluate(() => window.__picked);
  svc.s.job = { status: 'succeeded' };
  const id = await page.evaluate(async (p) => {
    const n = await window.host.app.CreateTask({ prompt: '合并中下载', images: [p], model: 'm1' });
    await window.host.app.SubmitTask(n);
    return n;
  }, ref);
  const tasks = () => page.evaluate(() => window.host.app.GetTasks());
  await untilInPage(page, (n) => window.host.app.GetTasks().then((l) => l.some((x) => x.id === n && x.status === '已完成')), id, 'the task completed');
  const mine = (await tasks()).find((x) => x.id === id);

  let release;
  svc.s.holdDownload = new Promise((r) => { release = r; });
  await page.evaluate((n) => { window.__dl = window.host.app.DownloadVideo(n); }, id);
  // The listing names another job with our task's number before naming ours.
  svc.s.history = [
    { id, task_id: 'elsewhere', status: 'succeeded', progress: 100, prompt: '别处的任务', created_at: 1 },
    { id: 9, task_id: mine.task_id, status: 'succeeded', progress: 100, prompt: '合并中下载', created_at: 2 },
  ];
  await page.evaluate(() => window.host.app.TryAutoLogin());
  await untilInPage(page, () => window.host.app.GetTasks().then((l) => l.some((x) => x.task_id === 'elsewhere')), undefined, 'the merged listing');
  release();
  await page.evaluate(() => window.__dl);
  const after = await tasks();
  const ids = after.map((x) => x.id);
  assert.equal(new Set(ids).size, ids.length, JSON.stringify(after.map((x) => [x.id, x.task_id])));
  const ours = after.find((x) => x.task_id === mine.task_id);
  assert.equal(ours.id, id);
  assert.equal(ours.status, '已下载');
  assert.deepEqual(errors, []);
});
