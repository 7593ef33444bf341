// The "成片" gallery under many finished videos: N downloaded tasks in the program's state file, each
// with a real small clip in the download folder, the program in serve mode, the page in Chromium.
//
//   node bench/gallery_bench.mjs [--bin build/release/src/velloran] [--videos 500]
//
// Figures (targets in brackets):
//   first paint      navigation → every card in the grid and painted, no poster kept yet   [≤ 1000 ms]
//   posters          navigation → every card on screen showing its poster, made by the
//                    program (four at a time, the page free meanwhile)                     [≤ 2000 ms]
//   scrolling        long tasks (> 50 ms) while the grid is scrolled to its end in steps    [0]
//   second opening   navigation → every card on screen showing its poster, now kept        [= first paint]
//   peer             the same on-screen posters made by the page itself, from video
//                    elements one after another (what the program's posters spare the page)
import { spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/e2e/helpers.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const BIN = arg('bin', process.env.VELLORAN_BIN || 'build/debug/src/velloran');
const VIDEOS = Number(arg('videos', 500));
const CLIP = fileURLToPath(new URL('../devservice/sample_clip.mp4', import.meta.url));
const fmt = (ms) => `${Math.round(ms)} ms`;

async function seed(dir) {
  const downloads = join(dir, '视频下载');
  await mkdir(downloads, { recursive: true });
  const tasks = [];
  for (let id = 1; id <= VIDEOS; id++) {
    const file = join(downloads, `#${id}_成片_${id}.mp4`);
    await copyFile(CLIP, file);
    tasks.push({
      id, prompt: `第 ${id} 条：雨夜的霓虹街道，镜头缓慢推进，人物回头`, images: null, videos: null, audios: null,
      aspect_ratio: '9:16', resolution: '720p', duration: '5', model: ['vl-orin-2', 'vl-tessel-1'][id % 2],
      status_text: '已下载', progress: 1, task_id: `srv-${id}`, video_path: file, error_msg: '', error_code: 0,
      readonly: false, client_key: '', submit_state: '',
    });
  }
  await writeFile(join(dir, 'app_state.json'), JSON.stringify({ version: 4, saved_at: '', tasks }));
}

function startProgram(dir) {
  const child = spawn(BIN, ['--serve', '--port', '0', '--data-dir', dir, '--origin', 'http://127.0.0.1:9'],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, XDG_DATA_HOME: join(dir, 'xdg'), DBUS_SESSION_BUS_ADDRESS: '' } });
  const url = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => {
      const m = /^VELLORAN_SERVE_URL=(\S+)$/.exec(l.trim());
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`velloran exited (${code}) before serving`)));
  });
  return { child, url };
}

// From the start of the navigation: the grid filled and painted, and every card on screen with its
// poster. Long tasks are counted from the first script on.
async function open(page, url) {
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll('#galleryGrid .gallery-card').length === n,
    VIDEOS, { timeout: 30_000, polling: 'raf' });
  const painted = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  await page.waitForFunction(() => {
    const vh = window.innerHeight;
    const onScreen = [...document.querySelectorAll('#galleryGrid .gallery-card')]
      .filter((c) => { const b = c.getBoundingClientRect(); return b.bottom > 0 && b.top < vh; });
    return onScreen.length > 0 && onScreen.every((c) => c.querySelector('.gallery-poster img[src]'));
  }, null, { timeout: 60_000, polling: 'raf' });
  const posters = await page.evaluate(() => performance.now());
  return { painted, posters };
}

async function main() {
  const dir = await mkdtemp(join(tmpdir(), 'velloran-gallery-bench-'));
  await seed(dir);
  const browser = await launchChromium();
  await browser.context.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(e.duration); })
      .observe({ type: 'longtask', buffered: true });
  });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const { child, url } = startProgram(dir);
  try {
    // The session first (it lands on the workbench); then the gallery, timed from its navigation.
    const session = new URL(await url);
    await page.goto(session.href);
    await page.waitForFunction(() => window.__UIReady === true, null, { timeout: 30_000 });
    const gallery = `${session.origin}/gallery`;
    const first = await open(page, gallery);
    if (process.env.GALLERY_BENCH_TRACE) {
      console.log(await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => /MakeResultPoster|__bridge\/reply|ListResults|GetTasks/.test(e.name))
        .map((e) => `${e.name.replace(/^.*__bridge\//, '')} start ${Math.round(e.startTime)} took ${Math.round(e.duration)}`).join('\n')));
    }
    const onScreen = await page.evaluate(() => [...document.querySelectorAll('#galleryGrid .gallery-card')]
      .filter((c) => c.getBoundingClientRect().top < window.innerHeight).length);

    // Scrolling to the end in steps, a frame apart, counting long tasks meanwhile.
    const longWhileScrolling = await page.evaluate(async () => {
      const box = document.querySelector('.gallery-page');
      const before = window.__longTasks.length;
      for (let y = 0; y <= box.scrollHeight; y += 400) {
        box.scrollTop = y;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
      return window.__longTasks.slice(before);
    });

    const second = await open(page, gallery);

    // The peer: the page's own poster maker over the same on-screen files, one after another.
    const peer = await page.evaluate(async (n) => {
      const tasks = (await window.VlHost.call('GetTasks')).sort((a, b) => b.id - a.id).slice(0, n);
      const t0 = performance.now();
      let made = 0;
      for (const t of tasks) {
        // A fresh path for the maker's cache: the same file, another spelling.
        if (await window.VlResultPoster.frame(t.video_path.replace(/\/([^/]+)$/, '/./$1'))) made++;
      }
      return { ms: performance.now() - t0, made };
    }, onScreen);

    console.log(`gallery of ${VIDEOS} videos, ${onScreen} cards on screen (1440 × 900)`);
    console.log(`  first paint      ${fmt(first.painted)}  [≤ 1000 ms]`);
    console.log(`  posters          ${fmt(first.posters)}  [≤ 2000 ms]`);
    console.log(`  scrolling        ${longWhileScrolling.length} long tasks${longWhileScrolling.length ? ` (${longWhileScrolling.map(fmt).join(', ')})` : ''}  [0]`);
    console.log(`  second opening   paint ${fmt(second.painted)}, posters ${fmt(second.posters)}  [posters = paint]`);
    console.log(`  peer             the page making the ${peer.made} on-screen posters itself: ${fmt(peer.ms)}`);
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    await browser.close();
  }
}

await main();
