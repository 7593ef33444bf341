// The asset panel in Chromium against the program in serve mode and a spawned dev service: files
// picked with "选择文件" land in the asset folder and on cards, typed names become references with
// the hand-placed slots kept, the "@" menu by keyboard, and removal. One service, one program and
// one browser for the whole file, in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';
import { launchChromium, waitForLocator } from './helpers.mjs';

const CAP = 20_000;
let serviceOrigin;
let dev;
let app;
let home;
let browser;
let page;
const pageErrors = [];
// Statuses of the media route over the whole file: the frame thumbnail and the player share the
// engine's media cache, so the ranged requests may come from either.
const mediaStatuses = [];

const card = (name) => page.locator('#assetGrid .asset-card', { has: page.locator('.asset-name', { hasText: name }) });
const logLine = (text) => page.locator('#logList .log-line', { hasText: text });
const slotTitles = () => page.$$eval('.slot-row[data-kind="image"] .slot.filled', (els) => els.map((e) => e.title));

const waitFor = (locator, what, state) => waitForLocator(locator, what, state, CAP);

async function waitForValue(fn, arg, what) {
  await page.waitForFunction(fn, arg, { timeout: CAP }).catch(() => { throw new Error(what); });
}

before(async () => {
  if (SKIP_WITHOUT_SERVICE) return;
  home = await mkdtemp(join(tmpdir(), 'velloran-ap-'));
  dev = await startDevService();
  serviceOrigin = dev.origin;
  app = await startProgram(serviceOrigin, home);
  await signInAndSettle(app);
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => d.accept());
  page.on('response', (res) => {
    if (new URL(res.url()).pathname === '/media') mediaStatuses.push(res.status());
  });
  await page.goto(app.sessionUrl);
  // The boot screen holds the keyboard while it shows; typing starts once it is gone.
  await page.waitForFunction(() => window.__UIReady === true && window.__appView === 'studio' && !document.getElementById('vlBoot'));
});

after(async () => {
  await browser?.close();
  await endProcess(app?.child);
  await endProcess(dev?.child);
});

test('files chosen in the browser become cards with previews and a video frame', { skip: SKIP_WITHOUT_SERVICE, timeout: 90_000 }, async () => {
  await waitFor(page.locator('#assetGrid .asset-note', { hasText: '未设置素材目录' }), 'the note of a missing folder');
  assert.equal(await page.textContent('#btnAssetDir'), '选择文件');
  // The files are made in the page (three pictures, a short recorded clip) and handed to the
  // panel's file input as the user's choice would be.
  await page.evaluate(async () => {
    const picture = async (name, colour) => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = colour;
      g.fillRect(0, 0, 64, 48);
      return new File([await new Promise((r) => c.toBlob(r, 'image/png'))], name, { type: 'image/png' });
    };
    const clip = async () => {
      const c = document.createElement('canvas');
      c.width = 160;
      c.height = 120;
      const g = c.getContext('2d');
      const rec = new MediaRecorder(c.captureStream(30), { mimeType: 'video/webm' });
      const chunks = [];
      rec.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((r) => { rec.onstop = r; });
      let frame = 0, timer;
      // Black first, then colour: the thumbnail must come from a later moment than the first frame.
      const drawn = new Promise((r) => {
        timer = setInterval(() => {
          frame++;
          g.fillStyle = frame < 12 ? '#000' : `hsl(${(frame * 20) % 360}, 80%, 50%)`;
          g.fillRect(0, 0, 160, 120);
          g.fillStyle = '#fff';
          g.fillRect(frame * 4 % 160, 40, 20, 20);
          if (frame >= 60) r();
        }, 30);
      });
      rec.start();
      await drawn;
      rec.stop();
      await stopped;
      clearInterval(timer);
      return new File(chunks, '雨夜.webm', { type: 'video/webm' });
    };
    const files = [await picture('陈默.png', '#c33'), await picture('陈默工位.png', '#3c3'),
      await picture('王桂兰.png', '#33c'), await clip()];
    const input = document.getElementById('assetFileInput');
    const dt = new DataTransfer();
    files.forEach((f) => dt.items.add(f));
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  });
  await waitFor(logLine('已导入素材: 4 项'), 'the import logged');
  for (const name of ['陈默.png', '陈默工位.png', '王桂兰.png', '雨夜.webm']) await waitFor(card(name), `the card of ${name}`);
  await waitForValue(() => [...document.querySelectorAll('#assetGrid .asset-card img')]
    .filter((i) => i.src.startsWith('data:image/')).length === 4, null, 'three previews and a video frame shown');
  assert.match(await card('雨夜.webm').locator('img').getAttribute('src'), /^data:image\/jpeg;base64,/);
  assert.equal(await card('雨夜.webm').locator('.asset-play').textContent(), '▶');
  // The clip opens on black: the thumbnail comes from a later moment.
  const brightness = await card('雨夜.webm').locator('img').evaluate(async (img) => {
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
    return sum / (d.length / 4) / 3;
  });
  assert.ok(brightness > 40, `a frame with content, mean brightness ${brightness.toFixed(1)}`);

  await page.click('.asset-filter[data-type="video"]');
  assert.deepEqual(await page.$$eval('#assetGrid .asset-name', (els) => els.map((e) => e.textContent)), ['雨夜.webm']);
  await page.click('.asset-filter[data-type="audio"]');
  await waitFor(page.locator('#assetGrid .asset-note', { hasText: '目录内无素材' }), 'the empty note of a filter');
  await page.click('.asset-filter[data-type="all"]');
  await waitFor(card('雨夜.webm'), 'every card back');
});

test('typed names become references after the pause; a hand-placed slot stays first', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await card('王桂兰.png').click();
  await waitFor(logLine('已选中素材: 王桂兰.png'), 'the selection logged');
  await page.click('.slot-row[data-kind="image"] .slot:not(.filled)');
  await waitForValue(() => document.querySelectorAll('.slot-row[data-kind="image"] .slot.filled').length === 1, null, 'the hand-placed slot');

  await page.fill('#promptInput', '陈默工位里陈默在打字');
  await waitForValue(() => document.getElementById('promptInput').value === '@陈默工位.png 里@陈默.png 在打字', null,
    'the names rewritten into references');
  await waitForValue(() => document.querySelectorAll('.slot-row[data-kind="image"] .slot.filled').length === 3, null, 'two matched slots');
  assert.deepEqual(await slotTitles(), ['王桂兰.png', '陈默工位.png', '陈默.png']);

  // Typing on: the matched slots follow the prompt, the hand-placed one stays.
  await page.fill('#promptInput', '只剩陈默');
  await waitForValue(() => document.getElementById('promptInput').value === '只剩@陈默.png', null, 'the second match');
  await waitForValue(() => document.querySelectorAll('.slot-row[data-kind="image"] .slot.filled').length === 2, null, 'the stale match gone');
  assert.deepEqual(await slotTitles(), ['王桂兰.png', '陈默.png']);

  // The hand-placed picture named in the prompt is one reference, not two.
  await page.fill('#promptInput', '王桂兰在看');
  await waitForValue(() => document.getElementById('promptInput').value.startsWith('@王桂兰.png'), null, 'the name rewritten');
  await waitForValue(() => document.querySelectorAll('.slot-row[data-kind="image"] .slot.filled').length === 1, null,
    'one slot for the picture placed and named');
  assert.deepEqual(await slotTitles(), ['王桂兰.png']);
  await page.fill('#promptInput', '');

  // A task with two references, loaded for editing and typed on: still two, plus the new name.
  const id = await app.call('CreateTask', { prompt: '@王桂兰.png 和@陈默.png', model: 'vl-orin-2',
    images: [join(home, 'image', '王桂兰.png'), join(home, 'image', '陈默.png')], videos: [], audios: [] });
  const edit = page.locator(`#taskList [data-task-id="${id}"]`).getByRole('button', { name: '编辑', exact: true });
  await waitFor(edit, 'the new task\'s row');
  await edit.click();
  await waitForValue(() => document.querySelectorAll('.slot-row[data-kind="image"] .slot.filled').length === 2, null, 'the task loaded');
  await page.focus('#promptInput');
  await page.keyboard.press('End');
  await page.keyboard.type('和陈默工位');
  await waitForValue(() => document.getElementById('promptInput').value.includes('@陈默工位.png'), null, 'the typed name matched');
  assert.deepEqual(await slotTitles(), ['王桂兰.png', '陈默.png', '陈默工位.png']);
  await page.click('#btnCancelEdit');
  await page.fill('#promptInput', '');
  await app.call('DeleteTask', id);
});

test('the "@" menu by keyboard', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  await page.fill('#promptInput', '');
  await page.focus('#promptInput');
  await page.keyboard.type('看@陈');
  const menu = page.locator('#mentionMenu');
  await waitFor(menu, 'the menu opening');
  assert.deepEqual(await menu.locator('.mention-name').allTextContents(), ['陈默.png', '陈默工位.png']);
  assert.deepEqual(await menu.locator('.mention-badge').allTextContents(), ['图', '图']);
  await page.keyboard.press('ArrowDown');
  assert.equal(await menu.locator('.mention-item.active .mention-name').textContent(), '陈默工位.png');
  await page.keyboard.press('ArrowDown');
  assert.equal(await menu.locator('.mention-item.active .mention-name').textContent(), '陈默.png', 'wrapping around');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await waitFor(menu, 'the menu closing', 'hidden');
  assert.equal(await page.inputValue('#promptInput'), '看@陈默工位.png');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'promptInput');

  await page.keyboard.type(' @王');
  await waitFor(menu, 'the menu opening again');
  await page.keyboard.press('Escape');
  await waitFor(menu, 'Escape closing the menu', 'hidden');
  assert.equal(await page.inputValue('#promptInput'), '看@陈默工位.png @王', 'Escape changes nothing else');
  await page.fill('#promptInput', '');

  // A menu longer than it shows: walking it scrolls it, and only scrolling elsewhere closes it.
  const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c63f8cfc0f01f0005000201a5d0b1b70000000049454e44ae426082', 'hex');
  const names = Array.from({ length: 14 }, (_, i) => `镜头${String(i + 1).padStart(2, '0')}.png`);
  await Promise.all(names.map((n) => writeFile(join(home, 'image', n), png)));
  await page.evaluate(() => window.VlAssetPanel.reload());
  await waitFor(card('镜头14.png'), 'the fourteen new cards');
  await page.focus('#promptInput');
  await page.keyboard.type('@镜头');
  await waitFor(menu, 'the long menu opening');
  assert.deepEqual(await menu.locator('.mention-name').allTextContents(), names);
  for (let i = 0; i < 11; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await menu.isVisible(), true, 'the menu closed while walking it');
  assert.equal(await menu.locator('.mention-item.active .mention-name').textContent(), '镜头12.png');
  await page.keyboard.press('Enter');
  await waitFor(menu, 'the menu closing on Enter', 'hidden');
  assert.equal(await page.inputValue('#promptInput'), '@镜头12.png');
  await page.keyboard.type(' @镜头');
  await waitFor(menu, 'the long menu again');
  await page.keyboard.press('ArrowUp');
  assert.equal(await menu.isVisible(), true, 'wrapping to the end closed the menu');
  assert.equal(await menu.locator('.mention-item.active .mention-name').textContent(), '镜头14.png');
  await page.keyboard.press('Escape');
  await page.fill('#promptInput', '');
  await Promise.all(names.map((n) => rm(join(home, 'image', n))));
  await page.evaluate(() => window.VlAssetPanel.reload());
  await waitFor(card('镜头14.png'), 'the fourteen cards gone', 'detached');
});

test('the editor round trip: open, draw, save changes the file; a foreign origin is ignored', { skip: SKIP_WITHOUT_SERVICE, timeout: 90_000 }, async () => {
  const file = join(home, 'image', '陈默.png');
  const before = await readFile(file);
  // The editor page comes slowly, so a first greeting reaches the pop-up's blank start page and is
  // lost: the opener must greet again.
  const slow = await fetch(`${serviceOrigin}/__dev/fault`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/minipaint/embed.html', delayMs: 1500, count: 1 }),
  });
  assert.equal(slow.status, 200, await slow.text());
  const [editor] = await Promise.all([
    page.context().waitForEvent('page', { timeout: CAP }).catch(async (err) => {
      throw new Error(`no editor window: ${err.message}; log: ${(await page.locator('#logList').textContent()).slice(-300)}`);
    }),
    card('陈默.png').dblclick(),
  ]);
  await waitFor(logLine('编辑窗口已就绪: 陈默.png（64×48）'), 'the editor opening the picture');
  assert.equal(new URL(editor.url()).pathname, '/minipaint/embed.html');

  // A stroke across the picture, then save.
  const box = await editor.locator('#c').boundingBox();
  await editor.mouse.move(box.x + 5, box.y + 5);
  await editor.mouse.down();
  await editor.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  await editor.mouse.move(box.x + box.width - 5, box.y + 10, { steps: 5 });
  await editor.mouse.up();
  const previewBefore = await card('陈默.png').locator('img').getAttribute('src');
  await editor.click('#save');
  await waitFor(logLine('素材已保存: 陈默.png'), 'the save logged');
  await editor.waitForFunction(() => /^已保存/.test(document.getElementById('status').textContent), null, { timeout: CAP })
    .catch(() => { throw new Error('the editor never heard its save succeed'); });
  if (process.env.VELLORAN_SHOTS) await editor.screenshot({ path: join(process.env.VELLORAN_SHOTS, 'editor.png') });
  const after = await readFile(file);
  assert.notDeepEqual(after, before, 'the file changed');
  assert.deepEqual([...after.subarray(1, 4)], [...Buffer.from('PNG')], 'still a PNG');
  await page.waitForFunction((old) => {
    const c = [...document.querySelectorAll('#assetGrid .asset-card')].find((e) => e.textContent.includes('陈默.png'));
    const img = c && c.querySelector('img');
    return img && img.src.startsWith('data:image/') && img.src !== old;
  }, previewBefore, { timeout: CAP }).catch(() => { throw new Error('the card never showed the new picture'); });

  // The same pop-up, now on another origin, tries to write over the picture.
  const foreign = new URL(editor.url());
  foreign.hostname = 'localhost';
  // Navigated from within (a browser-initiated navigation to another site would cut the opener).
  await Promise.all([editor.waitForURL(foreign.href, { timeout: CAP }), editor.evaluate((href) => { window.location.href = href; }, foreign.href)]);
  await editor.evaluate(() => window.opener.postMessage({ channel: 'vl-editor', v: 1, type: 'save', dataURL: 'data:image/png;base64,AAAA' }, '*'));
  await waitFor(logLine(`已忽略来源不匹配的编辑窗口消息: ${foreign.origin}`), 'the foreign message ignored');
  assert.deepEqual(await readFile(file), after);

  await editor.close();
  await waitFor(logLine('编辑窗口已关闭: 陈默.png'), 'the closing noticed');
  assert.equal(await page.evaluate(() => window.VlImageEditor.sessions()), 0);

  // An editor address without an origin to aim messages at: nothing opens, and the log says why.
  const pagesBefore = page.context().pages().length;
  await page.evaluate(() => { window.__VL_EDITOR_URL__ = 'data:text/html,editor'; });
  try {
    await card('陈默.png').dblclick();
    await waitFor(logLine('无法确定编辑器地址的来源'), 'the refusal logged');
    assert.equal(page.context().pages().length, pagesBefore);
  } finally {
    await page.evaluate(() => { delete window.__VL_EDITOR_URL__; });
  }
});

test('a video asset plays in the player and seeks through ranged /media requests', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  const scripts = [];
  const onRequest = (req) => {
    const path = new URL(req.url()).pathname;
    if (/media-player\.js$|vl-player\.js$/.test(path)) scripts.push(path);
  };
  page.on('request', onRequest);
  try {
    // The player came with the page: two quick double-clicks open it at once, and only the
    // widget it plays with is fetched, once.
    await page.evaluate(() => {
      const c = [...document.querySelectorAll('#assetGrid .asset-card')].find((e) => e.textContent.includes('雨夜.webm'));
      c.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      c.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    await waitFor(page.locator('#mediaPlayerModal:not(.hidden)'), 'the player opening');
    assert.equal(await page.textContent('#mediaPlayerTitle'), '视频播放 · 雨夜.webm');
    assert.equal(await page.textContent('#mediaPlayerMeta'), '视频');
    assert.deepEqual(scripts, ['/vendor/vl-player.js']);
    assert.equal(await logLine('正在加载音视频播放器…').count(), 0, 'a playback waited for the player script');
    assert.equal(await page.evaluate(() => typeof window.closeMediaPlayer), 'function');

    const video = page.locator('#mediaPlayerHost video');
    await page.waitForFunction(() => {
      const v = document.querySelector('#mediaPlayerHost video');
      return v && isFinite(v.duration) && v.duration > 0;
    }, null, { timeout: CAP }).catch(() => { throw new Error('the video never knew its length'); });
    // The clip lasts under two seconds: on a busy machine it could end before the checks below and
    // turn the button back to "播放". Looping keeps it playing until the test pauses it.
    await page.$eval('#mediaPlayerHost video', (v) => { v.loop = true; });
    await page.click('#mediaPlayerHost .vlp-play');
    await page.waitForFunction(() => document.querySelector('#mediaPlayerHost video').currentTime > 0, null, { timeout: CAP })
      .catch(() => { throw new Error('the video never played'); });
    // The button follows the element's "play" event, which may come a moment after the first frame.
    await page.waitForFunction(() => document.querySelector('#mediaPlayerHost .vlp-play').title === '暂停', null, { timeout: CAP })
      .catch(() => { throw new Error('the play button never turned into 暂停'); });
    await page.click('#mediaPlayerHost .vlp-play');
    // Seeking by the bar: near the end.
    await page.$eval('#mediaPlayerHost .vlp-seek', (el) => {
      el.value = '900';
      el.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() => {
      const v = document.querySelector('#mediaPlayerHost video');
      return !v.seeking && v.currentTime >= v.duration * 0.8;
    }, null, { timeout: CAP }).catch(() => { throw new Error('the seek never landed'); });
    assert.ok(mediaStatuses.includes(206), `ranged answers from /media, got ${mediaStatuses.join(',')}`);
    assert.equal(await video.count(), 1);
    if (process.env.VELLORAN_SHOTS) await page.screenshot({ path: join(process.env.VELLORAN_SHOTS, 'player.png') });
    await page.click('#mediaPlayerClose');
    await waitFor(page.locator('#mediaPlayerModal.hidden'), 'the player closing', 'attached');
    assert.equal(await page.locator('#mediaPlayerHost *').count(), 0);
  } finally {
    page.off('request', onRequest);
    // A failure above must not leave the player over the grid for the tests after this one.
    await page.evaluate(() => { if (typeof window.closeMediaPlayer === 'function') window.closeMediaPlayer(); });
  }
});

test('removing an asset takes the file away and the card with it', { skip: SKIP_WITHOUT_SERVICE, timeout: 60_000 }, async () => {
  const file = join(home, 'image', '王桂兰.png');
  assert.ok(existsSync(file));
  const question = new Promise((resolve) => page.once('dialog', (d) => resolve(d.message())));
  await card('王桂兰.png').hover();
  await card('王桂兰.png').locator('.asset-remove').click();
  assert.match(await question, /^删除本地素材文件「王桂兰\.png」？\n此操作不可恢复/);
  await waitFor(card('王桂兰.png'), 'the card gone', 'detached');
  assert.equal(existsSync(file), false);
  assert.equal(await page.locator('#assetGrid .asset-card').count(), 3);
  if (process.env.VELLORAN_SHOTS) await page.screenshot({ path: join(process.env.VELLORAN_SHOTS, 'assets_panel.png') });
  assert.deepEqual(pageErrors, []);
});
