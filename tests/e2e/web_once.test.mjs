// The pages in a plain browser against the dev service: a task is created on the service once per
// submission, counted in the jobs and points the service saw, when the creation's answer is lost,
// when it comes after the page's time limit, when two tabs send the same draft, and across a
// reload during the upload or during the creation. Two tabs making drafts at once keep both.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';

import { DEVSERVICE, endProcess, pngHeader, startDevService } from './processes.mjs';
import { launchChromium } from './helpers.mjs';

const SKIP = DEVSERVICE ? false : 'VELLORAN_DEVSERVICE_BIN is needed';
const CAP = 30_000;
// Points a job costs on the dev service.
const PRICE = 5;

let dev;
before(async () => { if (!SKIP) dev = await startDevService(); });
after(async () => { if (dev) await endProcess(dev.child); });
// Jobs stay queued: what is counted is what the service made, not how far it got.
beforeEach(async () => {
  if (!dev) return;
  await dev.control('reset');
  await dev.control('time', { speed: 0 });
});

const jobs = async () => (await dev.control('jobs', undefined, 'GET')).jobs;

async function until(check, what) {
  const limit = Date.now() + CAP;
  while (Date.now() < limit) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A browser of its own for each test: the tasks a browser keeps are per profile.
async function browserFor(t) {
  const browser = await launchChromium();
  t.after(() => browser.close());
  return browser;
}

async function tab(browser, { clock = false, signIn = true } = {}) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  if (clock) await page.clock.install();
  await page.goto(`${dev.origin}/studio`);
  await page.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web');
  if (signIn) {
    await page.locator('#loginModal').waitFor({ state: 'visible', timeout: CAP });
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPwd', 'demo-pass-123');
    await page.press('#loginPwd', 'Enter');
    await page.waitForFunction(() => /余额 [\d.]+ 积分$/.test(document.getElementById('authLabel').textContent), null, { timeout: CAP });
  }
  return page;
}

async function reference(page, buffer) {
  const chooser = page.waitForEvent('filechooser');
  const picked = page.evaluate(() => window.host.app.OpenAssetFiles());
  await (await chooser).setFiles({ name: '参考.png', mimeType: 'image/png', buffer });
  return (await picked)[0];
}

const draft = (page, ref, prompt = '一只猫') => page.evaluate(([p, r]) => window.host.app.CreateTask({
  prompt: p, images: [r], model: 'vl-orin-2', aspectRatio: '16:9', resolution: '720p', duration: '5',
}), [prompt, ref]);
const submit = (page, id) => page.evaluate((n) => window.host.app.SubmitTask(n).then(() => 'ok', (e) => e.message), id);
const taskOf = (page, id) => page.evaluate(async (n) => (await window.host.app.GetTasks()).find((x) => x.id === n) || null, id);
const balance = (page) => page.evaluate(() => fetch('/bff/session').then((r) => r.json()).then((d) => Number(d.balance)));
// What the browser keeps of a task, read from its store.
const stored = (page, id) => page.evaluate((n) => new Promise((resolve, reject) => {
  const open = indexedDB.open('vellonet');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const rq = open.result.transaction('tasks').objectStore('tasks').get(n);
    rq.onsuccess = () => { open.result.close(); resolve(rq.result || null); };
  };
}), id);

test('the creation\'s answer lost: one job, charged once, and the task follows it', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const page = await tab(await browserFor(t));
  const ref = await reference(page, pngHeader(5000));
  const id = await draft(page, ref);
  const before = await balance(page);
  await dev.control('fault', { path: '/v1/videos', method: 'POST', drop: true, count: 2 });
  // Whether the browser resends on its own or the user sends again after the failure, the key
  // makes the service answer with the job the first attempt made.
  let outcome = await submit(page, id);
  if (outcome !== 'ok') outcome = await submit(page, id);
  if (outcome !== 'ok') outcome = await submit(page, id);
  assert.equal(outcome, 'ok');
  const made = await jobs();
  assert.equal(made.length, 1);
  const task = await taskOf(page, id);
  assert.deepEqual([task.task_id, task.status], [made[0].id, '排队中']);
  assert.equal((await stored(page, id)).client_key, made[0].clientTaskKey);
  assert.equal(before - (await balance(page)), PRICE);
  assert.deepEqual(page.errors, []);
});

test('the creation answered after the page\'s time limit: the retry finds the job instead of making one', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const page = await tab(await browserFor(t), { clock: true });
  const ref = await reference(page, pngHeader(5000));
  const id = await draft(page, ref);
  const before = await balance(page);
  const DELAY = 2000;
  await dev.control('fault', { path: '/v1/videos', method: 'POST', delayMs: DELAY, count: 1 });
  await dev.control('requests', undefined, 'DELETE');
  const first = submit(page, id);
  const creations = async () => (await (await fetch(`${dev.origin}/__dev/requests?path=/v1/videos`)).json()).requests
    .filter((r) => r.method === 'POST').length;
  await until(async () => (await creations()) === 1, 'the creation to reach the service');
  const sentAt = Date.now();
  await page.clock.fastForward('00:21');
  assert.equal(await first, '请求超时（20 秒），请稍后重试');
  assert.equal((await taskOf(page, id)).status, '失败');
  // Sent again at once, while the first creation is still held on the service's side.
  assert.equal(await submit(page, id), 'ok');
  await until(async () => Date.now() - sentAt > DELAY + 500, 'the held creation to be done');
  const made = await jobs();
  assert.equal(made.length, 1);
  assert.equal((await taskOf(page, id)).task_id, made[0].id);
  assert.equal(before - (await balance(page)), PRICE);
  assert.deepEqual(page.errors, []);
});

test('two tabs: the same draft sent from both makes one job; drafts made in both at once keep distinct numbers', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const browser = await browserFor(t);
  const a = await tab(browser);
  const ref = await reference(a, pngHeader(5000));
  // Sent once first, the picture is on the service, and a tab opened afterwards can send it too.
  assert.equal(await submit(a, await draft(a, ref, '先传一次')), 'ok');
  const b = await tab(browser, { signIn: false });
  const id = await draft(a, ref);
  await until(async () => (await taskOf(b, id)) !== null, 'the other tab to see the draft');
  assert.deepEqual(await Promise.all([submit(a, id), submit(b, id)]), ['ok', 'ok']);
  const made = await jobs();
  assert.equal(made.length, 2);
  await until(async () => (await taskOf(b, id))?.task_id === made[1].id, 'the other tab to show the job');
  assert.equal((await taskOf(a, id)).task_id, made[1].id);

  const ids = await Promise.all([draft(a, ref, '甲'), draft(b, ref, '乙'), draft(a, ref, '丙'), draft(b, ref, '丁')]);
  assert.equal(new Set(ids).size, 4, `numbers ${ids}`);
  assert.ok(!ids.includes(id));
  await a.reload();
  await a.waitForFunction(() => window.__UIReady === true);
  const prompts = async (page) => (await page.evaluate(() => window.host.app.GetTasks()))
    .filter((x) => ids.includes(x.id)).map((x) => [x.id, x.prompt]).sort((x, y) => x[0] - y[0]);
  const want = ids.map((n, i) => [n, ['甲', '乙', '丙', '丁'][i]]).sort((x, y) => x[0] - y[0]);
  assert.deepEqual(await prompts(a), want);
  await until(async () => JSON.stringify(await prompts(b)) === JSON.stringify(want), 'the other tab to hold every draft');
  assert.deepEqual([...a.errors, ...b.errors], []);
});

test('a reload during the upload: the task is there after it, with its key, and is sent once', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const page = await tab(await browserFor(t));
  const picture = pngHeader(7000);
  const ref = await reference(page, picture);
  const id = await draft(page, ref, '上传时刷新');
  await dev.control('fault', { path: '/up/', method: 'POST', stall: true });
  await dev.control('requests', undefined, 'DELETE');
  page.evaluate((n) => { window.host.app.SubmitTask(n).catch(() => {}); }, id);
  const uploads = async () => (await (await fetch(`${dev.origin}/__dev/requests?path=/up/`)).json()).requests
    .filter((r) => r.method === 'POST' && r.path === '/up/').length;
  await until(async () => (await uploads()) === 1, 'the upload to start');
  const key = (await stored(page, id)).client_key;
  assert.match(key, /^web-/);
  await page.reload();
  await page.waitForFunction(() => window.__UIReady === true);
  await dev.control('fault', undefined, 'DELETE');
  await until(async () => (await taskOf(page, id))?.status === '待提交', 'the task back as a draft');
  const task = await taskOf(page, id);
  assert.deepEqual([task.prompt, task.images.length], ['上传时刷新', 1]);
  assert.equal((await stored(page, id)).client_key, key);
  // The picked file went with the page; picked again, the task is sent.
  await reference(page, picture);
  assert.equal(await submit(page, id), 'ok');
  const made = await jobs();
  assert.deepEqual(made.map((j) => j.clientTaskKey), [key]);
  assert.deepEqual(page.errors, []);
});

test('a reload while the creation is on the service\'s side: the job is found as soon as it exists', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const page = await tab(await browserFor(t));
  const ref = await reference(page, pngHeader(5000));
  const id = await draft(page, ref, '创建时刷新');
  await dev.control('fault', { path: '/v1/videos', method: 'POST', delayMs: 1500, count: 1 });
  await dev.control('requests', undefined, 'DELETE');
  page.evaluate((n) => { window.host.app.SubmitTask(n).catch(() => {}); }, id);
  const creations = async () => (await (await fetch(`${dev.origin}/__dev/requests?path=/v1/videos`)).json()).requests
    .filter((r) => r.method === 'POST').length;
  await until(async () => (await creations()) === 1, 'the creation to reach the service');
  await page.reload();
  await page.waitForFunction(() => window.__UIReady === true);
  await until(async () => (await jobs()).length === 1, 'the held creation to make its job');
  const made = await jobs();
  await until(async () => (await taskOf(page, id))?.task_id === made[0].id, 'the page to find the job');
  assert.equal((await taskOf(page, id)).status, '排队中');
  assert.equal((await jobs()).length, 1);
  assert.deepEqual(page.errors, []);
});

test('a double click on download fetches the video once; 已下载 and the file name outlast a reload', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const page = await tab(await browserFor(t));
  const ref = await reference(page, pngHeader(5000));
  const id = await draft(page, ref, '下载一次');
  assert.equal(await submit(page, id), 'ok');
  await dev.control('time', { speed: 50 });
  await until(async () => (await taskOf(page, id))?.status === '已完成', 'the job to finish');
  await dev.control('requests', undefined, 'DELETE');
  let files = 0;
  page.on('download', () => { files++; });
  const both = await page.evaluate((n) => Promise.all([window.host.app.DownloadVideo(n), window.host.app.DownloadVideo(n)])
    .then(() => 'ok', (e) => e.message), id);
  assert.equal(both, 'ok');
  const fetched = (await (await fetch(`${dev.origin}/__dev/requests?path=/bff/download/`)).json()).requests;
  assert.equal(fetched.length, 1);
  await until(async () => files === 1, 'the file');
  const name = (await taskOf(page, id)).video_path;
  assert.match(name, /下载一次\.mp4$/);
  await page.reload();
  await page.waitForFunction(() => window.__UIReady === true);
  await until(async () => (await taskOf(page, id))?.status === '已下载', 'the task to come back downloaded');
  assert.equal((await taskOf(page, id)).video_path, name);
  assert.equal(files, 1);
  assert.deepEqual(page.errors, []);
});
