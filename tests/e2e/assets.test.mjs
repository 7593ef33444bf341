// The asset library end to end in serve mode: files picked in the browser go through the import
// route into the asset folder, the listing and previews see them, a video plays from the media
// route with ranges, nothing outside the folders is served, and removal takes the file away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './helpers.mjs';
import { BIN, endProcess, startAndRead } from './processes.mjs';

const SKIP = BIN ? false : 'VELLORAN_BIN is not set';

test('imported files are listed, previewed, streamed and removed', { skip: SKIP, timeout: 90_000 }, async (t) => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-assets-'));
  // No service is needed: nothing here signs in.
  const app = startAndRead(BIN, ['--serve', '--port', '0', '--origin', 'http://127.0.0.1:9', '--data-dir', home],
    /^VELLORAN_SERVE_URL=(\S+)$/, { XDG_DATA_HOME: `${home}/xdg`, DBUS_SESSION_BUS_ADDRESS: '' });
  let browser;
  try {
    const session = new URL(await app.line);
    const origin = session.origin;
    const auth = { Authorization: `Bearer ${session.searchParams.get('token')}` };
    browser = await launchChromium();
    const page = await browser.context.newPage();
    const mediaStatuses = [];
    page.on('response', (res) => {
      if (new URL(res.url()).pathname === '/media') mediaStatuses.push(res.status());
    });
    await page.goto(session.href);
    await page.waitForFunction(() => window.__velloranRuntime && window.__velloranApp, null, { timeout: 15_000 });
    assert.equal(await page.evaluate(() => window.__velloranRuntime.picker), 'import');

    // Two files made in the page itself: a 1920 × 1080 PNG and a short WebM video recorded from a
    // canvas, imported the way the pages import what the user picked.
    const answers = await page.evaluate(async () => {
      const still = document.createElement('canvas');
      still.width = 1920;
      still.height = 1080;
      const g = still.getContext('2d');
      g.fillStyle = '#2a6';
      g.fillRect(0, 0, 1920, 1080);
      const png = await new Promise((resolve) => still.toBlob(resolve, 'image/png'));

      const moving = document.createElement('canvas');
      moving.width = 160;
      moving.height = 120;
      const m = moving.getContext('2d');
      const recorder = new MediaRecorder(moving.captureStream(30), { mimeType: 'video/webm' });
      const chunks = [];
      recorder.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
      // The recording lasts as many frames as are drawn into it.
      let frame = 0, draw;
      const drawn = new Promise((resolve) => {
        draw = setInterval(() => {
          m.fillStyle = `hsl(${(frame += 15) % 360}, 80%, 50%)`;
          m.fillRect(0, 0, 160, 120);
          if (frame >= 24 * 15) resolve();
        }, 30);
      });
      recorder.start();
      await drawn;
      recorder.stop();
      await stopped;
      clearInterval(draw);
      const files = [new File([png], 'shot.png'), new File(chunks, 'clip.webm')];
      return window.__velloranRuntime.importFiles(files);
    });
    assert.deepEqual(answers.map((a) => [a.name, a.type]), [['shot.png', 'image'], ['clip.webm', 'video']]);
    for (const a of answers) assert.equal(a.path, join(home, 'image', a.name));

    // A refused import rejects with the route's text.
    const refused = await page.evaluate(() => window.__velloranRuntime.importFiles([new File(['x'], 'tool.exe')])
      .then(() => 'accepted', (err) => err.message));
    assert.equal(refused, '不支持的文件类型，只能导入图片、视频或音频');

    const listed = await page.evaluate(() => window.__velloranApp.ListAssets());
    assert.deepEqual(listed.map((a) => a.name), ['clip.webm', 'shot.png']);

    const preview = await page.evaluate(async (path) => {
      const url = await window.__velloranApp.GetAssetPreview(path);
      const img = new Image();
      img.src = url;
      await img.decode();
      return { head: url.slice(0, 23), width: img.naturalWidth, height: img.naturalHeight };
    }, answers[0].path);
    assert.deepEqual(preview, { head: 'data:image/jpeg;base64,', width: 512, height: 288 });

    // The video plays from the media route; the browser asks for ranges.
    const mediaURL = await page.evaluate((path) => window.__velloranApp.GetAssetMediaURL(path), answers[1].path);
    assert.ok(mediaURL.startsWith(`${origin}/media?path=`), mediaURL);
    const played = await page.evaluate(async (src) => {
      const video = document.createElement('video');
      video.muted = true;
      document.body.appendChild(video);
      const ready = new Promise((resolve, reject) => {
        video.addEventListener('loadeddata', () => resolve(video.videoWidth), { once: true });
        video.addEventListener('error', () => reject(new Error(`video error ${video.error?.code}`)), { once: true });
      });
      video.src = src;
      return ready;
    }, mediaURL);
    assert.equal(played, 160);
    assert.ok(mediaStatuses.includes(206), `media answers: ${mediaStatuses}`);

    const ranged = await fetch(mediaURL, { headers: { ...auth, Range: 'bytes=0-9' } });
    assert.equal(ranged.status, 206);
    assert.equal((await ranged.arrayBuffer()).byteLength, 10);

    // Nothing outside the asset and download folders, even a video.
    await copyFile(answers[1].path, join(home, 'outside.webm'));
    for (const p of [join(home, 'outside.webm'), '/etc/hostname', `${home}/image/../outside.webm`]) {
      const res = await fetch(`${origin}/media?path=${encodeURIComponent(p)}`, { headers: auth });
      assert.equal(res.status, 404, p);
      await res.arrayBuffer();
    }

    const removed = await page.evaluate((path) => window.__velloranApp.RemoveAsset(path), answers[1].path);
    assert.equal(removed.msg, '已删除素材');
    assert.equal(existsSync(answers[1].path), false);
    assert.deepEqual((await page.evaluate(() => window.__velloranApp.ListAssets())).map((a) => a.name), ['shot.png']);
  } finally {
    await browser?.close();
    const code = await endProcess(app.child);
    t.diagnostic(`program ended with ${code}`);
    await rm(home, { recursive: true, force: true });
  }
});
