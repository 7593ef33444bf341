// The workbench's task list under a long history: 10,000 tasks in the program's state file (about
// 7 MB), the program in serve mode, the page in Chromium; the same program with 500 tasks is the
// peer for start-up and memory, and the whole list fetched after a change (what the page did
// before it asked for changes) the peer for a change.
//
//   node bench/pages_bench.mjs [--bin build/release/src/velloran] [--tasks 10000] [--peer-tasks 500]
//                              [--runs 30] [--cold 3]
//
// Figures (targets in brackets):
//   cold start   launching `velloran --serve` → the list painted                       [≤ 1000 ms]
//   RSS          the program's resident memory once the list is painted, and after the run
//                                                                       [≤ 2× the peer's]
//   change       UpdateTaskPrompt called → the row shows the new prompt, median        [≤ 16 ms after the call is answered]
//   peer         GetTasks (the whole list) parsed and drawn, median
//   re-render    every row in the window drawn again from its task, median             [≤ 16 ms]
//   scrolling    the whole list with PageDown/End/Home and with the wheel: long tasks
//                (> 50 ms) counted by the browser, the most rows in the DOM at once      [0; ≤ 200]
//   progress     200 "task:progress" events a second for 10 s through the bridge runtime's
//                event stream object: long tasks counted                                [0]
import { spawn } from 'node:child_process';
import { readFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../tests/e2e/helpers.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const BIN = arg('bin', process.env.VELLORAN_BIN || 'build/debug/src/velloran');
const TASKS = Number(arg('tasks', 10000));
const PEER_TASKS = Number(arg('peer-tasks', 500));
const RUNS = Number(arg('runs', 30));
const COLD_RUNS = Number(arg('cold', 3));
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
const mib = (kb) => `${(kb / 1024).toFixed(0)} MiB`;

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
}

// Starts the program on a copy of `state` and opens the workbench in a fresh page: the time from
// the launch to the list painted with its rows, and where it went.
async function coldStart(browser, dataDir, name, state, n) {
  const dir = join(dataDir, name);
  await mkdir(dir);
  await writeFile(join(dir, 'app_state.json'), state);
  const page = await browser.context.newPage();
  const t0 = performance.now();
  // A closed port as the service: no sign-in or model fetch reaches out during the run.
  const child = spawn(BIN, ['--serve', '--port', '0', '--data-dir', dir, '--origin', 'http://127.0.0.1:9'],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, XDG_DATA_HOME: join(dir, 'xdg'), DBUS_SESSION_BUS_ADDRESS: '' } });
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => {
      const m = /^VELLORAN_SERVE_URL=(\S+)$/.exec(l.trim());
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`velloran exited (${code}) before serving`)));
  });
  const tUrl = performance.now() - t0;
  await page.goto(url);
  await page.waitForFunction((size) => document.querySelector(`#taskList .task-row[aria-setsize="${size}"]`), n,
    { timeout: 60_000, polling: 'raf' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const took = performance.now() - t0;
  const phases = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const tasks = performance.getEntriesByType('resource').find((e) => /\/GetTaskChanges$/.test(e.name));
    return {
      page: nav.responseEnd,
      scripts: nav.domContentLoadedEventEnd - nav.responseEnd,
      tasks: tasks ? tasks.responseEnd - tasks.startTime : NaN,
      answered: tasks ? tasks.responseEnd : NaN,
      rows: document.querySelectorAll('#taskList .task-row').length,
    };
  });
  return { page, child, took, tUrl, phases, rss: await rssKiB(child.pid) };
}

async function main() {
  const dataDir = await mkdtemp(join(tmpdir(), 'velloran-pages-bench-'));
  const state = stateFile(TASKS);
  const peerState = stateFile(PEER_TASKS);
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
  let run;
  try {
    // Each cold start is a fresh program on a copy of the data folder and a fresh page; the last
    // one with the long list serves the warm measurements.
    const cold = [], peerCold = [], rss = [], peerRss = [];
    for (let i = 0; i < COLD_RUNS; i++) {
      const peer = await coldStart(browser, dataDir, `peer-${i}`, peerState, PEER_TASKS);
      peerCold.push(peer.took);
      peerRss.push(peer.rss);
      await stop(peer.child);
      await peer.page.close();
      if (run) {
        await stop(run.child);
        await run.page.close();
      }
      run = await coldStart(browser, dataDir, `run-${i}`, state, TASKS);
      cold.push(run.took);
      rss.push(run.rss);
    }
    const { page } = run;
    // No service answers: the start screen offers the built-in pages, and no one signs in.
    await page.getByRole('button', { name: '先跳过，用现有界面' }).click({ timeout: 5000 }).catch(() => {});
    await page.waitForFunction(() => !document.getElementById('vlBoot'), null, { timeout: 5000 }).catch(() => {});
    await page.evaluate(() => document.getElementById('loginModal').classList.add('hidden'));

    const warm = await page.evaluate(async (runs) => {
      const list = window.VlTaskList;
      const call = window.VlHost.call;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const out = { change: [], changeAnswered: [], render: [] };
      for (let i = 0; i < runs; i++) {
        // A task in view changes in the program; the page is told and shows it.
        await frame();
        const row = document.querySelector('#taskList .task-row');
        const id = Number(row.getAttribute('data-task-id'));
        const text = `改过的提示词 ${i}`;
        const t = performance.now();
        const answered = call('UpdateTaskPrompt', [id, text]).then(() => performance.now() - t);
        // Looked at between tasks (a message loop), not once a frame, so the figure is not a
        // frame's length rounded up.
        await new Promise((resolve) => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => {
            const box = document.querySelector(`#taskList [data-task-id="${id}"] .task-prompt`);
            if (box && box.value === text) {
              ch.port1.close();
              resolve();
            } else {
              ch.port2.postMessage(0);
            }
          };
          ch.port2.postMessage(0);
        });
        out.change.push(performance.now() - t);
        out.changeAnswered.push(await answered);

        await frame();
        const t2 = performance.now();
        list.render();
        void document.body.offsetHeight;
        out.render.push(performance.now() - t2);
      }
      return out;
    }, RUNS);

    // Scrolling: long tasks and the rows in the DOM, sampled every frame.
    await page.evaluate(() => {
      window.__bench = { long: [], rows: 0, sampling: true };
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__bench.long.push(e.duration)))
        .observe({ type: 'longtask', buffered: false });
      const sample = () => {
        window.__bench.rows = Math.max(window.__bench.rows, document.querySelectorAll('#taskList .task-row').length);
        if (window.__bench.sampling) requestAnimationFrame(sample);
      };
      sample();
    });
    const listBox = await page.locator('#taskList').boundingBox();
    const scrolled = () => page.evaluate(() => {
      const l = document.getElementById('taskList');
      return { top: l.scrollTop, end: l.scrollHeight - l.clientHeight };
    });
    // The keyboard: the first row takes the focus, then PageDown through a stretch, End, PageUp
    // back through a stretch, Home. The browser scrolls a key's page smoothly: each key waits for
    // two frames, and End and Home for the list to get there.
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const settle = (want) => page.waitForFunction((w) => {
      const l = document.getElementById('taskList');
      return Math.abs(l.scrollTop - (w === 'end' ? l.scrollHeight - l.clientHeight : 0)) < 2;
    }, want, { timeout: 10_000, polling: 'raf' });
    await page.evaluate(() => document.querySelector('#taskList .task-row').focus());
    const tKeys = performance.now();
    let keys = 0;
    for (let i = 0; i < 100; i++, keys++) {
      await page.keyboard.press('PageDown');
      await frames();
    }
    const paged = (await scrolled()).top;
    await page.keyboard.press('End');
    await settle('end');
    for (let i = 0; i < 100; i++, keys++) {
      await page.keyboard.press('PageUp');
      await frames();
    }
    await page.keyboard.press('Home');
    await settle('home');
    keys += 2;
    const keysTook = performance.now() - tKeys;
    // The wheel: from the top to the end of the whole list.
    await page.mouse.move(listBox.x + listBox.width / 2, listBox.y + listBox.height / 2);
    const tWheel = performance.now();
    let wheels = 0;
    for (;;) {
      await page.mouse.wheel(0, 4000);
      wheels++;
      if (wheels % 20 === 0) {
        const s = await scrolled();
        if (s.top >= s.end - 1) break;
      }
    }
    const wheelTook = performance.now() - tWheel;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    const scroll = await page.evaluate(() => {
      window.__bench.sampling = false;
      return { long: window.__bench.long, rows: window.__bench.rows };
    });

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
          // Ten events every 50 ms: 200 a second, over tasks in view and out of it.
          for (let k = 0; k < 10 && sent < total; k++, sent++) {
            const id = ((sent * 7919) % n) + 1;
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
    const rssAfter = await rssKiB(run.child.pid);

    // The peer for a change, last (its large answers are not the program's usual memory): the
    // whole list fetched and drawn, as every change cost before.
    const peerChange = await page.evaluate(async (runs) => {
      const out = [];
      for (let i = 0; i < runs; i++) {
        await new Promise((r) => requestAnimationFrame(() => r()));
        const t = performance.now();
        await window.VlHost.call('GetTasks');
        window.VlTaskList.render();
        void document.body.offsetHeight;
        out.push(performance.now() - t);
      }
      return out;
    }, RUNS);

    const longest = (xs) => (xs.length ? ` (longest ${fmt(Math.max(...xs))})` : '');
    const p = run.phases;
    console.log(`pages_bench: ${TASKS} tasks (peer ${PEER_TASKS}), ${RUNS} runs, chromium headless, ${BIN}`);
    console.log(`cold start (launch → list painted), median of ${cold.length}   ${fmt(median(cold))}   target ≤ 1000 ms   (runs: ${cold.map((c) => c.toFixed(0)).join(', ')} ms)`);
    console.log(`  peer, ${PEER_TASKS} tasks                            ${fmt(median(peerCold))}`);
    console.log(`  last run: launch → serve line ${fmt(run.tUrl)}; navigation → page received ${fmt(p.page)};` +
      ` scripts → DOMContentLoaded ${fmt(p.scripts)}; the list's answer took ${fmt(p.tasks)} (answered at` +
      ` ${fmt(p.answered)} into the navigation); ${p.rows} rows in the DOM`);
    console.log(`RSS once painted, median                    ${mib(median(rss))}   peer ${mib(median(peerRss))}   ratio ${(median(rss) / median(peerRss)).toFixed(2)}   target ≤ 2`);
    console.log(`RSS after changes, scrolling and progress  ${mib(rssAfter)}   ratio to the peer ${(rssAfter / median(peerRss)).toFixed(2)}`);
    console.log(`a change in the program → row updated, med  ${fmt(median(warm.change))}   (the call answered after ${fmt(median(warm.changeAnswered))}: the rest, the event, the changes and the drawing, ${fmt(median(warm.change) - median(warm.changeAnswered))}; target ≤ 16 ms)`);
    console.log(`peer: the whole list fetched and drawn, med ${fmt(median(peerChange))}`);
    console.log(`re-render of the window, median             ${fmt(median(warm.render))}   target ≤ 16 ms   (max ${fmt(Math.max(...warm.render))})`);
    console.log(`scrolling: ${keys} keys (100 PageDown: ${paged.toFixed(0)} px, End, 100 PageUp, Home) ${fmt(keysTook)}; wheel to the end (${wheels} turns) ${fmt(wheelTook)}`);
    console.log(`  long tasks > 50 ms: ${scroll.long.length}${longest(scroll.long)}   target 0; most rows in the DOM: ${scroll.rows}   target ≤ 200`);
    console.log(`task:progress ${progress.sent} events in ${progress.seconds.toFixed(1)} s: long tasks > 50 ms: ${progress.long.length}${longest(progress.long)}   target 0`);
  } finally {
    await browser.close();
    await stop(run?.child);
    await rm(dataDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
