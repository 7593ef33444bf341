// The storyboard column in Chromium against the program in serve mode and a spawned dev service:
// a shot script imported in one go, a script parsed by the service's streamed storyboard into tasks
// and a text-to-image list whose pictures then go into those tasks, and a full-auto run that leaves
// a shot without references unsubmitted and says so. One service, program and browser, in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium, waitForLocator } from './helpers.mjs';

const CAP = 30_000;
let dev;
let origin;
let app;
let browser;
let page;
const pageErrors = [];

const control = (...args) => dev.control(...args);
const logLine = (text) => page.locator('#logList .log-line', { hasText: text });

const waitFor = (locator, what, state) => waitForLocator(locator, what, state, CAP);

// A file chosen through the button's file input, the way serve mode picks files.
async function chooseFile(button, name, text) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: CAP }), page.click(button)]);
  await chooser.setFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(text, 'utf8') });
}

const tasksNow = () => app.call('GetTasks');

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  const home = await mkdtemp(join(tmpdir(), 'velloran-sb-'));
  dev = await startDevService();
  origin = dev.origin;
  app = await startProgram(origin, home);
  await signInAndSettle(app);
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(app.sessionUrl);
  // The boot screen holds the keyboard while it shows; typing starts once it is gone.
  await page.waitForFunction(() => window.__UIReady === true && window.__appView === 'studio' && !document.getElementById('vlBoot'));
  await page.waitForFunction(() => document.getElementById('optModel').options.length >= 4, null, { timeout: CAP });
});

after(async () => {
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
});

test('a shot script with three headers becomes three tasks', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  const script = '说明文字，不属于任何分镜\n{分镜 001-15秒}\n清晨，码头。\n---\n{分镜 002}\n\n雾散开。\n-----\n{分镜 003 - 30 秒}\n船靠岸。\n';
  await chooseFile('#btnBatchImport', '分镜.txt', script);
  await waitFor(logLine('批量导入完成: 新增 3 个任务'), 'the import finishing');
  const prompts = (await tasksNow()).map((t) => t.prompt).sort();
  assert.deepEqual(prompts, ['{分镜 001}\n\n清晨，码头。', '{分镜 002}\n\n雾散开。', '{分镜 003}\n\n船靠岸。']);
  await waitFor(logLine('解析到 3 个分镜,以加入待提交模式批量导入...'), 'the import announced');
  await app.call('ClearTasks');
});

test('a parsed storyboard becomes tasks and a text-to-image list whose pictures fill them', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  // 5 + 185 characters: the service's smart duration is 3 + 190 / 20 = 12 s, which the model
  // (5, 10 or 15 s) takes as 10.
  const long = '雨'.repeat(185);
  const script = `场景：仓库\n${long}\n\n陈默：别动。\n他举起「旧相机」。\n\n林夏：好。\n`;
  await chooseFile('#btnSbChoose', '剧本.txt', script);
  await waitFor(logLine('已选择剧本: 剧本.txt'), 'the script chosen');
  await page.selectOption('#sbDuration', 'smart');
  await page.click('#btnSbParse');
  await waitFor(page.locator('#sbConfirmModal:not(.hidden)'), 'the confirmation');
  const rows = await page.$$eval('#sbConfirmBody dt', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['剧本', '分镜时长', '分镜模型', '视频模型', '画面比例', '分辨率', '每条预计扣费', '执行方式']);
  await page.click('#btnSbConfirm');
  await waitFor(logLine('剧本解析完成: 新增 3 个任务'), 'the parse finishing');
  await waitFor(logLine('解析完成: 3 个分镜'), 'the parse line');
  assert.equal(await page.isEnabled('#btnSbParse'), true);
  assert.equal(await page.isEnabled('#btnSbReuse'), true);

  const tasks = (await tasksNow()).sort((a, b) => a.id - b.id);
  assert.deepEqual(tasks.map((t) => t.prompt.split('\n')[0]), ['{分镜 1}', '{分镜 2}', '{分镜 3}']);
  assert.deepEqual(tasks.map((t) => Number(t.duration)), [10, 5, 5]);
  assert.match(tasks[1].prompt, /【出镜角色】陈默/);
  assert.deepEqual(await page.$$eval('#t2iList .t2i-name', (els) => els.map((e) => e.textContent)),
    ['陈默', '林夏', '仓库', '旧相机', '手动输入']);
  assert.equal(await page.textContent('#t2iSummary'), '共 4 条 · 人物 2 · 场景 1 · 道具 1');

  await page.click('#btnT2iAll');
  await waitFor(logLine('一键生成全部完成: 成功 4 / 4（并发）'), 'every picture generated');
  assert.equal(await page.locator('#t2iList .t2i-status', { hasText: '已生成' }).count(), 4);
  await page.click('#btnT2iFill');
  await waitFor(logLine('素材补到任务完成: 3 个任务已补入参考图'), 'the pictures filled in');
  const filled = (await tasksNow()).sort((a, b) => a.id - b.id).map((t) => (t.images || []).map((p) => p.split('/').pop()));
  // Every shot is in the warehouse; the second has 陈默 and the camera, the third 林夏.
  assert.equal(filled[0].length, 1);
  assert.equal(filled[1].length, 3);
  assert.equal(filled[2].length, 2);
  if (process.env.VELLORAN_SHOTS) await page.screenshot({ path: join(process.env.VELLORAN_SHOTS, 'storyboard.png') });
  await app.call('ClearTasks');
});

test('full auto: a shot with no reference is not submitted, and the end says so', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  // The warehouse keeps its picture from the last parse; the roof is new, and no picture can be
  // made now, so its shot has nothing to refer to.
  await control('fault', { path: '/v1/images/generations', status: 400, body: { error: { code: 'bad', message: '图像服务暂不可用' } } });
  try {
    await chooseFile('#btnSbChoose', '第二稿.txt', '场景：仓库\n空无一人。\n\n场景：天台\n风很大。\n');
    await page.check('#chkSbAuto');
    await page.click('#btnSbParse');
    await page.click('#btnSbConfirm');
    await waitFor(logLine('全自动: 没有生成成功的图片，跳过素材补入'), 'the skipped fill');
    await waitFor(logLine('全自动完成: 生图 0 条，提交 1 个任务，跳过 1 个无参考素材任务'), 'the final counts', 'attached');
  } finally {
    await control('fault', undefined, 'DELETE');
    await page.uncheck('#chkSbAuto');
  }
  const tasks = (await tasksNow()).sort((a, b) => a.id - b.id);
  assert.equal(tasks.length, 2);
  assert.equal(tasks[1].status, '待提交');
  assert.notEqual(tasks[0].status, '待提交');
  assert.deepEqual(pageErrors, []);
});
