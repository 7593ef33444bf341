// A finished task as the user sees it, in Chromium against the program in serve mode and a spawned
// dev service whose videos are real clips: a poster made from the downloaded file (its pixels
// read), play in place, the gallery of what was made, and a file removed behind the program's back
// told and downloaded again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, pngHeader, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';
import { launchChromium, waitForLocator } from './helpers.mjs';

const CAP = 30_000;

test('a downloaded task shows a poster of its video, plays it in place, is in the gallery, and says when its file is gone', { skip: SKIP_WITHOUT_SERVICE, timeout: 180_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-results-'));
  const dev = await startDevService();
  let app;
  let browser;
  try {
    await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
    await dev.control('video', { videoBytes: 400000 });
    app = await startProgram(dev.origin, home);
    await signInAndSettle(app);
    const image = join(home, 'ref.png');
    await writeFile(image, pngHeader(4096));
    const id = await app.call('CreateTask', { prompt: '海边的橘猫', images: [image], model: 'vl-orin-2' });
    await app.call('SubmitTask', id);
    await dev.control('time', { speed: 4 });
    let task;
    await waitUntil(async () => {
      task = (await app.call('GetTasks')).find((t) => t.id === id);
      return task && ['已下载', '失败', '下载失败'].includes(task.status);
    }, 90_000, 'the task ending');
    await dev.control('time', { speed: 1 });
    assert.equal(task.status, '已下载', JSON.stringify(task));

    browser = await launchChromium();
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(app.sessionUrl);
    await page.waitForFunction(() => window.__UIReady === true && !document.getElementById('vlBoot'));
    const row = page.locator(`#taskList [data-task-id="${id}"]`);

    // The poster is a frame of the clip: a picture of many colours, not a blank or black box.
    const img = row.locator('.task-poster-play img[src^="data:image/jpeg"]');
    await waitForLocator(img, 'the poster', 'visible', CAP);
    const look = await img.evaluate((node) => {
      const c = document.createElement('canvas');
      c.width = node.naturalWidth;
      c.height = node.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(node, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const colours = new Set();
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) {
        colours.add(`${d[i] >> 5},${d[i + 1] >> 5},${d[i + 2] >> 5}`);
        sum += d[i] + d[i + 1] + d[i + 2];
      }
      return { colours: colours.size, mean: sum / (3 * d.length / 4), w: c.width, h: c.height };
    });
    assert.ok(look.colours >= 6 && look.mean > 40, JSON.stringify(look));
    assert.ok(look.h > look.w, `a portrait clip makes a portrait poster: ${JSON.stringify(look)}`);
    assert.equal(await row.locator('.task-poster-badge').textContent(), '0:03');

    // A click plays the file in the media player: its clock moves.
    await row.getByRole('button', { name: `播放任务 #${id} 的视频` }).click();
    const video = page.locator('#mediaPlayerModal video');
    await waitForLocator(video, 'the player', 'attached', CAP);
    await page.waitForFunction(() => {
      const v = document.querySelector('#mediaPlayerModal video');
      return v && v.currentTime > 0.3;
    }, null, { timeout: CAP }).catch(() => { throw new Error('the video did not play'); });
    await page.keyboard.press('Escape');

    // The gallery lists it with its poster; "再来一条" makes a draft with the same prompt and references.
    await page.click('a[data-nav][href="/gallery"]');
    const card = page.locator('#galleryGrid .gallery-card', { hasText: '海边的橘猫' });
    await waitForLocator(card.locator('.gallery-poster img[src^="data:image/jpeg"]'), 'the gallery card\'s poster', 'visible', CAP);
    assert.equal(await page.locator('#galleryGrid .gallery-card').count(), 1);
    assert.equal(await card.locator('.gallery-badge').textContent(), '0:03');
    // The program made that poster and kept it: a second opening draws it with the card itself.
    assert.ok((await readdir(join(home, 'posters'))).some((n) => n.endsWith('.jpg')), 'a kept poster');
    await page.reload();
    await page.waitForFunction(() => window.__UIReady === true && !document.getElementById('vlBoot'));
    await page.waitForFunction(() => document.querySelector('#galleryGrid .gallery-card'), null, { timeout: CAP });
    assert.match(await card.locator('.gallery-poster img').getAttribute('src'), /^data:image\/jpeg;base64,/,
      'the kept poster is there as soon as the card is');
    assert.match(await card.locator('.gallery-meta').last().textContent(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    await page.fill('#galleryText', '没有这样的提示词');
    await waitForLocator(page.locator('#galleryGrid .gallery-card'), 'the filter emptying the grid', 'detached', CAP);
    await page.fill('#galleryText', '橘猫');
    await card.getByRole('button', { name: '再来一条' }).click();
    let again;
    await waitUntil(async () => {
      again = (await app.call('GetTasks')).find((t) => t.id !== id && t.prompt === '海边的橘猫');
      return again;
    }, CAP, 'the new draft');
    assert.equal(again.status, '待提交');
    assert.deepEqual([again.images, again.model, again.aspect_ratio, again.resolution, again.duration],
      [task.images, task.model, task.aspect_ratio, task.resolution, task.duration]);
    await page.click('a[data-nav][href="/studio"]');

    // Removed behind the program's back: the row says so at its next drawing, and downloads again.
    await rm(task.video_path);
    const gone = row.locator('.task-poster-gone', { hasText: '文件已不存在' });
    const redraw = () => page.selectOption('#filterStatus', '已下载').then(() => page.selectOption('#filterStatus', ''));
    await waitUntil(async () => { await redraw(); return gone.isVisible(); }, CAP, 'the missing-file notice');
    await gone.getByRole('button', { name: '重新下载' }).click();
    await waitUntil(async () => { await redraw(); return !(await gone.isVisible()) && img.isVisible(); }, 60_000,
      'the poster after downloading again');
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await endProcess(app?.child);
    await endProcess(dev.child);
  }
});
