// The whole road with the keyboard alone, in Chromium against the program in serve mode and the dev
// service: no mouse event is sent. Sign in, go to the workbench, place two references from the
// asset panel, write the prompt, choose the model and the duration, add the task, submit it,
// follow it to "已下载", play the result and close the player, sign out. Every control the road
// passes on the way shows where the focus is; every dialog keeps Tab inside and gives focus back
// to what opened it when Escape closes it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { isAbsolute, join } from 'node:path';

import { endProcess, pngHeader, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium } from './helpers.mjs';

const CAP = 20_000;
let dev;
let app;
let browser;
let page;
const unringed = new Set();

// Presses Tab (or Shift+Tab) until the focus is on an element matching `selector`, checking at
// every stop that the focused element shows a focus ring (its own outline or shadow, or its
// switch track's beside it).
async function tabTo(selector, { back = false, most = 200 } = {}) {
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const at = await page.evaluate((sel) => {
      const el = document.activeElement;
      if (!el || el === document.body) return { body: true };
      const ringed = (e) => {
        if (!e) return false;
        const s = getComputedStyle(e);
        return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || (s.boxShadow && s.boxShadow !== 'none');
      };
      const name = el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
      return { match: el.matches(sel), ringed: ringed(el) || ringed(el.nextElementSibling), name };
    }, selector);
    if (at.body) continue;
    if (!at.ringed) unringed.add(at.name);
    if (at.match) return;
  }
  throw new Error(`${selector} is not reachable with ${back ? 'Shift+' : ''}Tab`);
}

const focused = () => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.id || el.className) : '';
});

async function visible(selector, what) {
  await page.locator(selector).first().waitFor({ state: 'visible', timeout: CAP }).catch(() => { throw new Error(`${what}: not shown`); });
}

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  const home = await mkdtemp(join(tmpdir(), 'velloran-keys-'));
  dev = await startDevService();
  await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
  await dev.control('video', { videoBytes: 700000 });
  app = await startProgram(dev.origin, home);
  const folder = await app.call('EnsureAssetDir');
  const dir = isAbsolute(folder) ? folder : join(home, folder);
  await writeFile(join(dir, '甲.png'), pngHeader(2048));
  await writeFile(join(dir, '乙.png'), pngHeader(2048));
  browser = await launchChromium();
  page = await browser.context.newPage();
  const session = app.sessionUrl;
  await page.goto(session);
  await page.waitForFunction(() => !document.getElementById('vlBoot'), null, { timeout: CAP });
});

after(async () => {
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
});

test('the task road by keyboard alone: sign-in to download and back, focus always shown', { skip: SKIP_WITHOUT_SERVICE, timeout: 180_000 }, async () => {
  // To the workbench (where a first start opens), and its sign-in dialog, which opens by itself
  // when nobody is signed in.
  if (await page.evaluate(() => window.__appView) !== 'studio') {
    await tabTo('a[data-nav][href="/studio"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__appView === 'studio', null, { timeout: CAP });
  }
  if (!(await page.locator('#loginModal:not(.hidden)').count())) {
    await tabTo('#btnLogin');
    await page.keyboard.press('Enter');
  }
  await visible('#loginModal:not(.hidden)', 'the sign-in dialog');
  if (await focused() !== 'loginUser') await tabTo('#loginUser');
  await page.keyboard.type('demo');
  await page.keyboard.press('Tab');
  await page.keyboard.type('demo-pass-123');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /^演示用户/.test(document.getElementById('authLabel').textContent.trim()), null, { timeout: CAP });
  await page.waitForFunction(() => document.getElementById('optModel').options.length >= 4, null, { timeout: CAP });

  // A dialog keeps Tab inside, and Escape gives the focus back to its opener.
  await tabTo('#btnTopup');
  await page.keyboard.press('Enter');
  await visible('#topupModal:not(.hidden)', 'the top-up dialog');
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
    assert.ok(await page.evaluate(() => document.getElementById('topupModal').contains(document.activeElement)), 'Tab stays in the dialog');
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('#topupModal.hidden', { state: 'attached', timeout: CAP });
  assert.equal(await focused(), 'btnTopup', 'the focus is back on what opened the dialog');

  // Two references from the asset panel: Space selects a card, Enter places it in a slot.
  await page.waitForFunction(() => document.querySelectorAll('#assetGrid .asset-card').length >= 2, null, { timeout: CAP });
  for (const name of ['甲.png', '乙.png']) {
    await tabTo(`#assetGrid .asset-card:has(.asset-name[title="${name}"])`);
    await page.keyboard.press(' ');
    await tabTo('.slot-row[data-kind="image"] .slot:not(.filled)');
    await page.keyboard.press('Enter');
  }
  assert.deepEqual(await page.$$eval('.slot-row[data-kind="image"] .slot.filled', (els) => els.map((e) => e.title)), ['甲.png', '乙.png']);

  // The prompt, the model and the duration, then the task.
  await tabTo('#promptInput');
  await page.keyboard.type('键盘走完的一条');
  await tabTo('#optModel');
  const modelBefore = await page.inputValue('#optModel');
  await page.keyboard.press('ArrowDown');
  if ((await page.inputValue('#optModel')) === modelBefore) await page.keyboard.press('ArrowUp');
  assert.notEqual(await page.inputValue('#optModel'), modelBefore, 'the model is chosen with the arrows');
  await tabTo('#optDuration');
  const durationBefore = await page.inputValue('#optDuration');
  await page.keyboard.press('ArrowDown');
  if ((await page.inputValue('#optDuration')) === durationBefore) await page.keyboard.press('ArrowUp');
  const model = await page.inputValue('#optModel');
  const duration = await page.inputValue('#optDuration');
  const rowsBefore = await page.locator('#taskList .task-row').count();
  await tabTo('#btnAddTask');
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('#taskList .task-row').length > n, rowsBefore, { timeout: CAP });
  const task = (await app.call('GetTasks')).find((t) => t.prompt === '键盘走完的一条');
  assert.ok(task, 'the task was added');
  assert.equal(task.model, model);
  assert.equal(String(task.duration), duration);
  assert.equal(task.images.length, 2);

  // Submitted from its row, followed to its download; the ending is spoken once.
  await tabTo(`#taskList [data-task-id="${task.id}"] [data-act="submit"]`);
  await page.keyboard.press('Enter');
  await dev.control('time', { speed: 8 });
  await page.waitForFunction((id) => document.querySelector(`#taskList [data-task-id="${id}"] .task-status`)?.textContent.includes('已下载'),
    task.id, { timeout: 60_000 });
  await page.waitForFunction((id) => document.getElementById('liveStatus').textContent === `任务 #${id} 已下载`, task.id, { timeout: CAP });

  // The result in the player, closed with Escape: the focus is back on the poster.
  const poster = `#taskList [data-task-id="${task.id}"] .task-poster-play`;
  await visible(poster, 'the poster');
  await tabTo(poster);
  await page.keyboard.press('Enter');
  await visible('#mediaPlayerModal:not(.hidden)', 'the player');
  assert.ok(await page.evaluate(() => document.getElementById('mediaPlayerModal').contains(document.activeElement)), 'the player takes the focus');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#mediaPlayerModal.hidden', { state: 'attached', timeout: CAP });
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), poster), 'the focus is back on the poster');

  // Signed out from the header; the sign-in dialog that opens closes with Escape.
  await tabTo('#btnLogin');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('authLabel').textContent.trim() === '未登录', null, { timeout: CAP });
  await visible('#loginModal:not(.hidden)', 'the sign-in dialog after signing out');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#loginModal.hidden', { state: 'attached', timeout: CAP });
  assert.equal(await focused(), 'btnLogin');

  assert.deepEqual([...unringed], [], 'every control on the way shows its focus');
});
