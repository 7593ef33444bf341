// An automated accessibility audit (axe-core, WCAG 2.2 A and AA rules) of every view and dialog,
// in Chromium against the program in serve mode and the dev service, with tasks in several
// statuses: no violation of impact "serious" or "critical". What the audit rates "moderate" or
// "minor" is printed, not failed, so the list stays in sight.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { endProcess, pngHeader, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';
import { launchChromium, passBootScreen, waitForLocator } from './helpers.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const RULES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
const CAP = 20_000;

let dev;
let app;
let home;
let browser;
let page;
const table = [];

// The audit of what the page shows now; answers the serious and critical violations as text.
async function audit(name, on = page) {
  const page = on;
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  }, RULES);
  const count = (impact) => found.filter((v) => v.impact === impact).reduce((n, v) => n + v.targets.length, 0);
  table.push({ name, critical: count('critical'), serious: count('serious'), moderate: count('moderate'), minor: count('minor') });
  for (const v of found.filter((x) => x.impact === 'moderate' || x.impact === 'minor')) {
    console.log(`# ${name}: ${v.impact} ${v.id} ${v.targets.join(', ')}`);
  }
  const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.targets.join(', ')}`);
  for (const b of bad) console.log(`# ${name}: ${b}`);
  return bad;
}

// The audit reads text contrast only; a field's edge (WCAG 1.4.11, 3:1 against what is around it)
// is measured here: the border colour of every visible text field and select against the nearest
// ancestor that paints a background.
async function weakFieldEdges(on = page) {
  return on.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const behind = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length < 4 || c[3] > 0.9)) return c;
      }
      return [0, 0, 0];
    };
    const weak = [];
    for (const el of document.querySelectorAll('input.text-input, select.select, textarea.prompt-input')) {
      if (!el.offsetWidth) continue;
      const r = ratio(rgb(getComputedStyle(el).borderTopColor), behind(el));
      if (r < 3) weak.push(`#${el.id || el.className}: ${r.toFixed(2)}`);
    }
    return weak;
  });
}

async function toView(path, view) {
  await page.click(`a[data-nav][href="${path}"]`);
  await page.waitForFunction((v) => window.__appView === v, view, { timeout: CAP });
}

async function openDialog(opener, id) {
  await page.click(opener);
  await waitForLocator(page.locator(`#${id}:not(.hidden)`), `the ${id} dialog`, 'visible', CAP);
}

async function closeDialog(id) {
  await page.keyboard.press('Escape');
  await waitForLocator(page.locator(`#${id}.hidden`), `the ${id} dialog closing`, 'attached', CAP);
}

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  home = await mkdtemp(join(tmpdir(), 'velloran-a11y-'));
  dev = await startDevService();
  await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
  await dev.control('video', { videoBytes: 700000 });
  app = await startProgram(dev.origin, home);
  await signInAndSettle(app);
  // A picture in the asset folder, for its card and the player.
  const folder = await app.call('EnsureAssetDir');  // relative to the data folder by default
  const image = isAbsolute(folder) ? join(folder, '参考.png') : join(home, folder, '参考.png');
  await writeFile(image, pngHeader(2048));
  await copyFile(fileURLToPath(new URL('../../devservice/sample_clip.mp4', import.meta.url)), join(dirname(image), 'clip.mp4'));
  // Tasks in several statuses: drafts and one followed to its download.
  await app.call('CreateTask', { prompt: '草稿一', images: [image], model: 'vl-orin-2' });
  await app.call('CreateTask', { prompt: '没有参考的草稿', model: 'vl-orin-2' });
  const done = await app.call('CreateTask', { prompt: '会下载的任务', images: [image], model: 'vl-orin-2' });
  await app.call('SubmitTask', done);
  await dev.control('time', { speed: 8 });
  await waitUntil(async () => (await app.call('GetTasks')).find((t) => t.id === done)?.status === '已下载', 60_000, 'a task downloaded');
  // One the service refuses, and one left waiting in its queue while the clock stands still.
  await dev.control('fault', { path: '/v1/videos', method: 'POST', status: 400, count: 1, body: '{"error":{"message":"参数错误"}}' });
  const refused = await app.call('CreateTask', { prompt: '被拒的任务', images: [image], model: 'vl-orin-2' });
  await app.call('SubmitTask', refused);
  await waitUntil(async () => (await app.call('GetTasks')).find((t) => t.id === refused)?.status === '失败', 30_000, 'a task refused');
  await dev.control('time', { speed: 0 });
  const queued = await app.call('CreateTask', { prompt: '排队中的任务', images: [image], model: 'vl-orin-2' });
  await app.call('SubmitTask', queued);
  await waitUntil(async () => ['排队中', '生成中'].includes((await app.call('GetTasks')).find((t) => t.id === queued)?.status), 30_000, 'a task queued');
  browser = await launchChromium();
  page = await browser.context.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const session = app.sessionUrl;
  await page.goto(session);
});

after(async () => {
  if (table.length) {
    console.log('# view or dialog | critical | serious | moderate | minor');
    for (const r of table) console.log(`# ${r.name} | ${r.critical} | ${r.serious} | ${r.moderate} | ${r.minor}`);
  }
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
});

test('every view and dialog passes the audit without a serious or critical violation', { skip: SKIP_WITHOUT_SERVICE, timeout: 180_000 }, async () => {
  const failures = [];
  const check = async (name) => {
    for (const f of await audit(name)) failures.push(`${name}: ${f}`);
  };
  // The boot screen, while it is up.
  if (await page.locator('#vlBoot').count()) await check('boot screen');
  await passBootScreen(page, CAP);

  await toView('/tutorial', 'home');
  await check('tutorial');
  await toView('/studio', 'studio');
  await page.waitForFunction(() => document.querySelectorAll('#taskList .task-row').length >= 5, null, { timeout: CAP });
  await page.waitForFunction(() => document.querySelectorAll('#assetGrid .asset-card').length >= 2, null, { timeout: CAP });
  await check('workbench');
  assert.deepEqual(await weakFieldEdges(), [], 'field edges at 3:1');
  await page.locator('#assetGrid .asset-card', { hasText: 'clip.mp4' }).dblclick();
  await waitForLocator(page.locator('#mediaPlayerModal:not(.hidden)'), 'the player', 'visible', CAP);
  await check('player');
  await closeDialog('mediaPlayerModal');
  // The picture editor, in its pop-up.
  const [editor] = await Promise.all([
    page.context().waitForEvent('page', { timeout: CAP }),
    page.locator('#assetGrid .asset-card', { hasText: '参考.png' }).dblclick(),
  ]);
  await editor.waitForLoadState('load');
  for (const f of await audit('editor pop-up', editor)) failures.push(`editor pop-up: ${f}`);
  await editor.close();
  await openDialog('#btnTopup', 'topupModal');
  await check('top-up dialog');
  await closeDialog('topupModal');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: CAP }), page.click('#btnSbChoose')]);
  await chooser.setFiles({ name: '剧本.txt', mimeType: 'text/plain', buffer: Buffer.from('场景：海边\n橘猫回头。\n', 'utf8') });
  await page.waitForFunction(() => document.getElementById('sbScriptLabel').textContent.includes('剧本.txt'), null, { timeout: CAP });
  await openDialog('#btnSbParse', 'sbConfirmModal');
  await check('parse confirmation');
  await closeDialog('sbConfirmModal');
  if (await page.locator('a[data-nav][href="/gallery"]:not([hidden])').count()) {
    await toView('/gallery', 'gallery');
    await check('gallery');
  }
  await toView('/console', 'console');
  await check('console');
  await toView('/docs', 'docs');
  await check('docs');
  await page.fill('#tokenName', '审计用令牌');
  await page.click('#btnTokenCreate');
  await waitForLocator(page.locator('#tokenModal:not(.hidden)'), 'the key dialog', 'visible', CAP);
  await check('key dialog');
  await closeDialog('tokenModal');
  await toView('/studio', 'studio');
  await page.click('#btnLogin');  // signs out; the sign-in dialog opens
  await waitForLocator(page.locator('#loginModal:not(.hidden)'), 'the sign-in dialog', 'visible', CAP);
  await check('sign-in dialog');
  assert.deepEqual(await weakFieldEdges(), [], 'field edges at 3:1 in the dialog');
  await page.click('#btnRegister');
  await waitForLocator(page.locator('#registerFields'), 'the registration fields', 'visible', CAP);
  await check('registration dialog');
  assert.deepEqual(failures, []);
});

test('the browser host passes the same audit', { skip: SKIP_WITHOUT_SERVICE, timeout: 120_000 }, async () => {
  const web = await browser.context.newPage();
  const failures = [];
  const check = async (name) => {
    for (const f of await audit(`browser host: ${name}`, web)) failures.push(`${name}: ${f}`);
  };
  try {
    await web.emulateMedia({ reducedMotion: 'reduce' });
    await web.goto(`${dev.origin}/studio`);
    await web.waitForFunction(() => window.__UIReady === true && window.host.caps.kind === 'web', null, { timeout: CAP });
    await web.locator('#loginModal').waitFor({ state: 'visible', timeout: CAP });
    await check('sign-in dialog');
    await web.fill('#loginUser', 'demo');
    await web.fill('#loginPwd', 'demo-pass-123');
    await web.press('#loginPwd', 'Enter');
    await web.waitForFunction(() => /余额 [\d.]+ 积分$/.test(document.getElementById('authLabel').textContent), null, { timeout: CAP });
    await check('workbench');
    for (const [path, view] of [['/tutorial', 'home'], ['/console', 'console'], ['/docs', 'docs']]) {
      await web.click(`a[data-nav][href="${path}"]`);
      await web.waitForFunction((v) => window.__appView === v, view, { timeout: CAP });
      await check(view === 'home' ? 'tutorial' : view);
    }
  } finally {
    await web.close();
  }
  assert.deepEqual(failures, []);
});
