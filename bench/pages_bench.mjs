// The workbench's task list under a full store: 500 tasks in the program's state file, the
// program in serve mode, the page in Chromium.
//
//   node bench/pages_bench.mjs [--bin build/release/src/velloran] [--tasks 500] [--runs 40] [--cold 5]
//
// Figures (targets in brackets):
//   cold start   launching `velloran --serve` → the list painted with every row   [≤ 1000 ms]
//   reload       the reload after "tasks:changed": GetTasks over the bridge + render, median [≤ 50 ms]
//   re-render    render alone with the rows reused, median                   [≤ 16 ms]
//   rebuild      render with every row built anew (the peer: what a non-reusing list would pay)
//   progress     200 "task:progress" events a second for 10 s through the bridge runtime's
//                event stream object: long tasks (> 50 ms) counted by the browser  [0]
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../tests/e2e/helpers.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const BIN = arg('bin', process.env.VELLORAN_BIN || 'build/debug/src/velloran');
const TASKS = Number(arg('tasks', 500));
const RUNS = Number(arg('runs', 40));
const COLD_RUNS = Number(arg('cold', 5));
const STATUSES = ['待提交', '排队中', '生成中', '已完成', '已下载', '失败', '下载失败', '超时'];

function stateFile(n) {
  const tasks = [];
  for (let id = 1; id <= n; id++) {
    const status = STATUSES[id % STATUSES.length];
    tasks.push({
      id,
      prompt: `第 ${id} 条：雨夜的霓虹街道，镜头缓慢推进，人物回头，光影在湿润的路面上流动`,
      images: id % 3 === 0 ? [`/refs/角色-${id}.png`, `/refs/场景-${id}.jpg`] : null,
      videos: id % 5 === 0 ? [`/refs/动作-${id}.mp4`] : null,
      audios: id % 7 === 0 ? [`/refs/配乐-${id}.mp3`] : null,
      aspect_ratio: '9:16',
      resolution: '1080p',
      duration: String([5, 10, 15][id % 3]),
      model: ['vl-orin-2', 'vl-tessel-1', 'vl-quill-s'][id % 3],
      status_text: status,
      progress: status === '生成中' ? 0.4 : status.startsWith('已') ? 1 : 0,
      task_id: status === '待提交' ? '' : `srv-${id}`,
      video_path: status === '已下载' ? `/home/user/视频下载/task-${id}.mp4` : '',
      error_msg: status.includes('失败') ? 'E1001 内容审核未通过' : '',
      error_code: 0,
      readonly: id % 4 === 0,
      client_key: '',
      submit_state: '',
    });
  }
  return JSON.stringify({ version: 4, saved_at: '', tasks }, null, 2);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;

async function main() {
  const dataDir = await mkdtemp(join(tmpdir(), 'velloran-pages-bench-'));
  const state = stateFile(TASKS);
  const browser = await launchChromium();
  // The bridge runtime's event stream, kept where the benchmark can feed it.
  await browser.context.addInitScript(() => {
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.__benchStream = this;
      }
    };
  });
  // When the list first holds every row, the next frame is the paint that shows it.
  await browser.context.addInitScript((n) => {
    document.addEventListener('DOMContentLoaded', () => {
      const list = document.getElementById('taskList');
      if (!list) return;
      const obs = new MutationObserver(() => {
        if (list.querySelectorAll('.task-row').length < n) return;
        obs.disconnect();
        requestAnimationFrame(() => { window.__benchPainted = performance.now(); });
      });
      obs.observe(list, { childList: true });
    });
  }, TASKS);
  let page = await browser.context.newPage();
  let child;
  try {
    // Cold start: the browser is up already; the clock runs from the launch of the program. Each
    // run starts a fresh program on a copy of the same data folder and a fresh page; the last run's
    // program and page serve the warm measurements.
    let cold = [];
    let tUrl;
    let phases;
    for (let run = 0; run < COLD_RUNS; run++) {
      if (child) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
        await page.close();
        page = await browser.context.newPage();
      }
      const dir = join(dataDir, `run-${run}`);
      await mkdir(dir);
      await writeFile(join(dir, 'app_state.json'), state);
      const t0 = performance.now();
      // A closed port as the service: no sign-in or model fetch reaches out during the run.
      child = spawn(BIN, ['--serve', '--port', '0', '--data-dir', dir, '--origin', 'http://127.0.0.1:9'],
        { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, XDG_DATA_HOME: join(dir, 'xdg'), DBUS_SESSION_BUS_ADDRESS: '' } });
      const proc = child;
      const url = await new Promise((resolve, reject) => {
        createInterface({ input: proc.stdout }).on('line', (l) => {
          const m = /^VELLORAN_SERVE_URL=(\S+)$/.exec(l.trim());
          if (m) resolve(m[1]);
        });
        proc.once('exit', (code) => reject(new Error(`velloran exited (${code}) before serving`)));
      });
      tUrl = performance.now() - t0;
      await page.goto(url);
      await page.waitForFunction((n) => document.querySelectorAll('#taskList .task-row').length === n, TASKS,
        { timeout: 30_000, polling: 'raf' });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      cold.push(performance.now() - t0);
      // Where the cold start went, as the page saw it (from the start of its navigation).
      phases = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const tasks = performance.getEntriesByType('resource').find((e) => /\/GetTasks$/.test(e.name));
        return {
          redirectAndPage: nav.responseEnd,
          scripts: nav.domContentLoadedEventEnd - nav.responseEnd,
          getTasks: tasks ? tasks.responseEnd - tasks.startTime : NaN,
          tasksAnswered: tasks ? tasks.responseEnd : NaN,
          painted: window.__benchPainted,
        };
      });
    }

    await page.evaluate(() => document.getElementById('loginModal').classList.add('hidden'));
    const timings = await page.evaluate(async (runs) => {
      const list = window.VlTaskList;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const out = { reload: [], render: [], rebuild: [] };
      for (let i = 0; i < runs; i++) {
        await frame();
        let t = performance.now();
        await list.reload();
        void document.body.offsetHeight;
        out.reload.push(performance.now() - t);

        await frame();
        t = performance.now();
        list.render();
        void document.body.offsetHeight;
        out.render.push(performance.now() - t);
      }
      // The peer: a filter that hides every row makes the list forget them, so clearing it
      // builds all rows anew, as a list without reuse would on every render.
      const status = document.getElementById('filterStatus');
      const pick = (v) => { status.value = v; status.dispatchEvent(new Event('change')); };
      for (let i = 0; i < Math.max(5, runs / 4); i++) {
        pick('提交中');
        await frame();
        const t = performance.now();
        pick('');
        void document.body.offsetHeight;
        out.rebuild.push(performance.now() - t);
      }
      return out;
    }, RUNS);

    const progress = await page.evaluate(async ({ n }) => {
      const long = [];
      const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
      obs.observe({ type: 'longtask', buffered: false });
      const stream = window.__benchStream;
      let sent = 0;
      const total = 2000;
      const start = performance.now();
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          // Ten events every 50 ms: 200 a second.
          for (let k = 0; k < 10 && sent < total; k++, sent++) {
            const id = (sent % n) + 1;
            const done = (sent * 37000) % 6291456;
            stream.dispatchEvent(new MessageEvent('task:progress', {
              data: JSON.stringify({ id, status: '下载中', progress: 1, videoUrl: '', downloaded: done, downloadTotal: 6291456, downloadSpeed: 1048576 + sent }),
            }));
          }
          if (sent >= total) {
            clearInterval(timer);
            resolve();
          }
        }, 50);
      });
      await new Promise((r) => setTimeout(r, 200));
      obs.disconnect();
      return { sent, seconds: (performance.now() - start) / 1000, long };
    }, { n: TASKS });

    console.log(`pages_bench: ${TASKS} tasks, ${RUNS} runs, chromium headless, ${BIN}`);
    console.log(`cold start (launch → list painted), median of ${cold.length}  ${fmt(median(cold))}   target ≤ 1000 ms   (runs: ${cold.map((c) => c.toFixed(0)).join(", ")} ms)`);
    console.log(`  last run: launch → serve line ${fmt(tUrl)}; navigation → page received ${fmt(phases.redirectAndPage)}` +
      ` (session redirect included); scripts → DOMContentLoaded ${fmt(phases.scripts)};` +
      ` GetTasks ${fmt(phases.getTasks)} (answered at ${fmt(phases.tasksAnswered)} into the navigation);` +
      ` list painted ${fmt(phases.painted)} into the navigation; the rest is the browser's (a renderer for` +
      ` the new origin, the driver's round trips)`);
    console.log(`reload after "tasks:changed", median     ${fmt(median(timings.reload))}   target ≤ 50 ms   (max ${fmt(Math.max(...timings.reload))})`);
    console.log(`re-render, rows reused, median           ${fmt(median(timings.render))}   target ≤ 16 ms   (max ${fmt(Math.max(...timings.render))})`);
    console.log(`peer: render with every row rebuilt, med  ${fmt(median(timings.rebuild))}`);
    console.log(`task:progress ${progress.sent} events in ${progress.seconds.toFixed(1)} s: long tasks > 50 ms: ${progress.long.length}` +
      (progress.long.length ? ` (longest ${fmt(Math.max(...progress.long))})` : '') + '   target 0');
  } finally {
    await browser.close();
    if (child && child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    await rm(dataDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
