// The billing and docs views in Chromium against the program in serve mode and a spawned dev
// service: the signed-out notice and its login button, history paging, top-up, the model table,
// and API tokens from creation to deletion. One service, program and browser for the file; the
// tests run in order and each leaves the page signed in as the account it names.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium, waitForText, waitForLocator } from './helpers.mjs';

const CAP = 20_000;
const XSS = '<img src=x onerror="window.__injected=1">';
let dev;
let origin;
let app;
let home;
let browser;
let page;
const pageErrors = [];
// Every alert and confirm the page raised, in order; `answer` decides the next confirm.
const dialogs = [];
let answer = true;

const waitFor = (locator, what, state) => waitForLocator(locator, what, state, CAP);

async function nextDialog(what) {
  const seen = dialogs.length;
  return async () => {
    const end = Date.now() + CAP;
    while (dialogs.length <= seen) {
      assert.ok(Date.now() < end, `${what}: no dialog`);
      await new Promise((r) => setTimeout(r, 20));
    }
    return dialogs[seen];
  };
}

async function go(view) {
  await page.evaluate((v) => window.appNav.navigate(v), view);
}

async function signIn(account, password) {
  await page.fill('#loginUser', account);
  await page.fill('#loginPwd', password);
  await page.press('#loginPwd', 'Enter');
  await waitFor(page.locator('#loginModal.hidden'), `${account} signed in`, 'attached');
}

async function signOut() {
  await waitForText(page, '#btnLogin', '退出登录', CAP);
  await page.click('#btnLogin');
  await waitForText(page, '#authLabel', '未登录', CAP);
}

const rows = (sel) => page.locator(sel);

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  home = await mkdtemp(join(tmpdir(), 'velloran-console-'));
  dev = await startDevService();
  origin = dev.origin;
  app = await startProgram(origin, home);
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !answer) d.dismiss(); else d.accept();
  });
  const session = app.sessionUrl;
  await page.goto(session);
  await page.waitForFunction(() => window.__UIReady === true && window.__appView === 'studio');
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog at start');
  await page.keyboard.press('Escape');
});

after(async () => {
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
  if (home) await rm(home, { recursive: true, force: true });
});

test('billing: the notice signs in; the history pages by 50; top-up tells the new balance', { skip: SKIP_WITHOUT_SERVICE, timeout: 90_000 }, async () => {
  await go('/console');
  await waitForText(page, '#consoleNotice p', '请先登录后再查看账号数据。');
  assert.equal(await page.isVisible('#consoleContent'), false);
  await page.click('#consoleNotice [data-login]');
  await waitFor(page.locator('#loginModal:not(.hidden)'), 'the login dialog from the notice');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginUser');
  await signIn('demo', 'demo-pass-123');

  await waitForText(page, '#consoleBalance', '100');
  await page.waitForFunction(() => document.querySelectorAll('#consoleHistory .bill-row').length === 50, null, { timeout: CAP });
  await waitFor(page.locator('#btnConsoleMore'), 'more pages offered');
  await page.click('#btnConsoleMore');
  await page.waitForFunction(() => document.querySelectorAll('#consoleHistory .bill-row').length === 62, null, { timeout: CAP });
  await waitFor(page.locator('#btnConsoleMore'), 'no more pages after the last', 'hidden');
  const charge = await rows('#consoleHistory .bill-amount.neg').first().textContent();
  assert.match(charge, /^-\d+\.\d\d$/);
  assert.match(await rows('#consoleHistory .bill-after').first().textContent(), /^余 \d+\.\d\d$/);

  // A wrong card: the service's word, nothing changes, the button works again.
  let dialog = await nextDialog('refused top-up');
  await page.fill('#consoleTopupCode', 'VLDEV-0000-NONE-0000');
  await page.click('#btnConsoleTopup');
  assert.match((await dialog()).message, /^充值失败：.+/);
  assert.equal(await page.isEnabled('#btnConsoleTopup'), true);

  dialog = await nextDialog('top-up');
  await page.fill('#consoleTopupCode', ' VLDEV-0010-AAAA-0001 ');
  await page.press('#consoleTopupCode', 'Enter');
  assert.match((await dialog()).message, /，当前余额 110 积分$/);
  assert.equal(await page.inputValue('#consoleTopupCode'), '');
  await waitForText(page, '#consoleBalance', '110');
  await waitForText(page, '#consoleHistory .bill-row .bill-amount', '+10.00');
  assert.equal(await rows('#consoleHistory .bill-row .bill-amount').first().getAttribute('class'), 'bill-amount pos');
  await page.waitForFunction(() => document.getElementById('authLabel').textContent.endsWith(' · 余额 110 积分'), null, { timeout: CAP });

  // Signing out with the view open puts the notice back.
  await signOut();
  await waitFor(page.locator('#consoleNotice'), 'the notice after signing out');
  assert.equal(await page.isVisible('#consoleContent'), false);
  assert.deepEqual(pageErrors, []);
});

test('docs: base address, model table, tokens created, revealed, copied and deleted', { skip: SKIP_WITHOUT_SERVICE, timeout: 90_000 }, async () => {
  await go('/docs');
  await waitForText(page, '#docsNotice p', '请先登录后再查看 API 文档。');
  await page.click('#docsNotice [data-login]');
  await signIn('veteran', 'veteran-pass-123');

  await waitForText(page, '#docsBaseURL', origin);
  await page.waitForFunction(() => document.querySelectorAll('#docsModels tbody tr').length > 0, null, { timeout: CAP });
  const header = await page.$$eval('#docsModels th', (th) => th.map((t) => t.textContent));
  assert.deepEqual(header, ['模型', '说明', '分辨率', '时长 / 单价']);
  for (const price of await page.$$eval('#docsModels tbody td:last-child', (td) => td.map((t) => t.textContent))) {
    assert.match(price, /^(\d+–\d+ 秒|以接口为准) · [\d.–]+ 积分\/(条|秒)$/);
  }

  // The seeded tokens: the client's own is marked and asks the stronger question.
  const desktopRow = page.locator('.token-row', { hasText: '桌面客户端' });
  await waitFor(desktopRow, 'the seeded client token');
  assert.equal(await desktopRow.locator('.tag-system').textContent(), '系统');
  answer = false;
  let dialog = await nextDialog('system token delete');
  await desktopRow.locator('button', { hasText: '删除' }).click();
  assert.equal((await dialog()).message, '「桌面客户端」是系统令牌：删除后当前客户端会短暂失效，下次操作会自动重建。确定删除？');
  answer = true;
  assert.equal(await desktopRow.count(), 1);

  // Create: the key shows once, and the name is text, never markup.
  await page.fill('#tokenName', XSS);
  await page.click('#btnTokenCreate');
  await waitFor(page.locator('#tokenModal:not(.hidden)'), 'the key dialog after creating');
  const key = (await page.textContent('#tokenKey')).trim();
  assert.match(key, /^sk-/);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  await page.click('#btnTokenCopy');
  await waitForText(page, '#tokenMsg', '已复制到剪贴板');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);

  // A clipboard that refuses: the key is selected for Ctrl+C instead.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
  });
  await page.click('#btnTokenCopy');
  await waitForText(page, '#tokenMsg', '已选中，请按 Ctrl+C 复制');
  assert.equal(await page.evaluate(() => String(window.getSelection())), key);
  await page.click('#btnTokenClose');
  assert.equal(await page.textContent('#tokenKey'), '');

  const mine = page.locator('.token-row', { hasText: XSS });
  await waitFor(mine, 'the new token listed by its name as text');
  assert.notEqual(await mine.locator('.token-mask').textContent(), key);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // Reveal gives the same key back; delete asks the plain question and the row goes.
  await mine.locator('button', { hasText: '显示' }).click();
  await waitFor(page.locator('#tokenModal:not(.hidden)'), 'the key dialog after reveal');
  assert.equal((await page.textContent('#tokenKey')).trim(), key);
  await page.keyboard.press('Escape');
  await waitFor(page.locator('#tokenModal.hidden'), 'the key dialog closed by Escape', 'attached');
  dialog = await nextDialog('token delete');
  await mine.locator('button', { hasText: '删除' }).click();
  assert.equal((await dialog()).message, `确定删除令牌「${XSS}」？删除后使用该令牌的程序会立即失效。`);
  await waitFor(mine, 'the deleted token gone', 'detached');

  // A default name when the field is left empty.
  await page.click('#btnTokenCreate');
  await waitFor(page.locator('#tokenModal:not(.hidden)'), 'the key dialog for a default name');
  await page.click('#btnTokenClose');
  await waitFor(page.locator('.token-row', { hasText: /^我的令牌 \d{4}\/\d{1,2}\/\d{1,2} \d\d:\d\d:\d\d/ }), 'the default-named token');
  assert.deepEqual(pageErrors, []);
});
