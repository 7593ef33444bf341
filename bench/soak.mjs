// Fault soak: the real program in serve mode against the dev service with random faults switched
// on (dropped and stalled requests, 5xx and 429 answers, wrong lengths, wrong digests, short and
// slow sources, dropped creation answers), driven over the bridge as the pages drive it: tasks are
// composed and submitted, followed, downloaded; every so often the program is killed with SIGKILL
// and started again on the same data folder. At the end the faults are cleared, everything is
// allowed to settle, and the run is judged on what must hold whatever happened on the way:
//
//   - every task whose job completed is downloaded once, and its file is the service's bytes;
//   - no client key made more than one job;
//   - the download folder holds nothing but those files (no partial, foreign or doubled ones);
//   - every start loaded the state file (none was set aside as damaged).
//
//   bench/soak [--minutes M] [--tasks N] [--kill-every S] [--bin PATH] [--devservice PATH]
//
// Defaults: 10 minutes, 200 tasks, a kill every 20-60 s, the release build (else the debug one).
import { createHash } from 'node:crypto';
import { createReadStream, existsSync, readFileSync } from 'node:fs';
import { mkdtemp, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const built = (rel) => [join(root, 'build/release', rel), join(root, 'build/debug', rel)].find(existsSync);
const MINUTES = Number(arg('minutes', 10));
const TASKS = Number(arg('tasks', 200));
const KILL_EVERY = Number(arg('kill-every', 40));
process.env.VELLORAN_BIN = resolve(arg('bin', built('src/velloran') || ''));
const DEVSERVICE = resolve(arg('devservice', built('devservice/velloran-devservice') || ''));
const VIDEO_BYTES = 1536 * 1024;

const { startAndRead, endProcess, startProgram, pngHeader } = await import(join(root, 'tests/e2e/processes.mjs'));

const T0 = Date.now();
const log = (m) => console.log(`[${((Date.now() - T0) / 1000).toFixed(0).padStart(5)} s] ${m}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (n) => Math.floor(Math.random() * n);

// Random faults, each on a share of the matching requests. Order matters: the first fault that
// matches a request and wins its draw applies.
const busy = (code, message) => ({ error: { code, message } });
const FAULTS = [
  { path: '/v1/videos', method: 'POST', drop: true, chance: 0.12 },  // the creation's answer lost
  { path: '/v1/videos', method: 'POST', status: 503, body: busy('upstream_busy', '上游繁忙'), chance: 0.05 },
  { path: '/v1/videos', method: 'POST', status: 429, body: busy('rate_limited', '请求过于频繁'), chance: 0.05 },
  { path: '/v1/videos/*', method: 'GET', status: 502, body: busy('bad_gateway', '网关错误'), chance: 0.05 },
  { path: '/v1/videos/*', method: 'GET', contentLength: 'wrong', chance: 0.03 },
  { path: '/v1/videos/*', delayMs: 1500, chance: 0.03 },
  { path: '/up/*', method: 'POST', status: 500, body: busy('upload_busy', '上传繁忙'), chance: 0.05 },
  { path: '/up/*', method: 'POST', drop: true, chance: 0.04 },
  { path: '/bff/submissions/*', status: 503, body: busy('ledger_busy', '对账服务繁忙'), chance: 0.04 },
  { path: '/bff/submissions/*', drop: true, chance: 0.03 },
  { path: '/bff/tasks', status: 500, chance: 0.1 },
  { path: '/r2/*', contentLength: 'wrong', chance: 0.04 },
  { path: '/r2/*', stall: true, chance: 0.01 },
  { path: '/r2/*', status: 503, chance: 0.04 },
  { path: '/api/*', delayMs: 800, chance: 0.05 },
  { path: '/caps', status: 500, chance: 0.1 },
];
// Source misbehaviour for a few requests at a time, switched on now and then.
const SOURCE_KNOBS = [
  ['store', { wrongEtag: true, count: 2 }],
  ['store', { shortBodyBytes: 65536, count: 2 }],
  ['store', { contentRange: 'wrong', count: 3 }],
  ['store', { overLongBytes: 4096, count: 2 }],
  ['gateway', { ignoreRange: true, count: 2 }],
  ['gateway', { failStatus: 503, failNth: 1, count: 3 }],
  ['gateway', { silenceMs: 4000, silenceAfterBytes: 262144, count: 1 }],
  ['store', { rateBytesPerSec: 262144, count: 4 }],
];

function procStatus(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text)?.[1] || 0);
    return { rss: kb('VmRSS'), peak: kb('VmHWM') };
  } catch {
    return { rss: 0, peak: 0 };
  }
}

async function md5(path) {
  const h = createHash('md5');
  for await (const piece of createReadStream(path)) h.update(piece);
  return h.digest('hex');
}

async function main() {
  if (!existsSync(process.env.VELLORAN_BIN) || !existsSync(DEVSERVICE)) {
    throw new Error('build the program and the dev service first (cmake --build --preset release)');
  }
  log(`program ${process.env.VELLORAN_BIN}`);
  log(`${TASKS} tasks, ${MINUTES} min, a kill every ~${KILL_EVERY} s`);
  const home = await mkdtemp(join(tmpdir(), 'velloran-soak-'));
  const dev = startAndRead(DEVSERVICE, ['--port', '0'], /^VELLORAN_DEVSERVICE_URL=(\S+)$/, {});
  const origin = await dev.line;
  const control = async (path, body, method = 'POST') => {
    const res = await fetch(`${origin}/__dev/${path}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`${method} /__dev/${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  await control('balance', { username: 'demo', points: 10 * TASKS + 1000 });
  await control('video', { videoBytes: VIDEO_BYTES });
  await control('policy', { pollIntervalMs: 500, download: { chunkMinSizeKB: 256 } }, 'PATCH');
  await control('time', { speed: 6 });

  const refs = [];
  for (let i = 0; i < 8; i++) {
    const p = join(home, `ref-${i}.png`);
    await writeFile(p, pngHeader(40000 + i * 1000));
    refs.push(p);
  }

  let app = null;
  let starts = 0, kills = 0, firstPeak = null;
  let peakEver = 0;
  const failedStarts = [];
  const start = async () => {
    for (let attempt = 0; ; attempt++) {
      try {
        app = await startProgram(origin, home);
        break;
      } catch (err) {
        failedStarts.push(String(err.message).slice(0, 200));
        if (attempt >= 5) throw err;
        await sleep(500);
      }
    }
    starts++;
    // Sign-in goes through the same faults as everything else.
    for (let i = 0; ; i++) {
      try {
        const r = await app.call('Login', 'demo', 'demo-pass-123');
        if (r.ok) break;
      } catch { /* a fault on the way: again */ }
      if (i > 40) throw new Error('no sign-in');
      await sleep(250);
    }
    const s = procStatus(app.child.pid);
    if (firstPeak === null) firstPeak = s;
  };
  const kill = async () => {
    peakEver = Math.max(peakEver, procStatus(app.child.pid).peak);
    await endProcess(app.child, 'SIGKILL');
    kills++;
  };

  await start();
  await control('fault', FAULTS);
  log(`faults on: ${FAULTS.length} random faults, ${SOURCE_KNOBS.length} source misbehaviours`);

  const created = new Set();
  const lastAsk = new Map();  // id → when a submit or download was last asked for
  const deadline = T0 + MINUTES * 60000;
  const createUntil = T0 + MINUTES * 60000 * 0.6;
  let nextKill = Date.now() + (KILL_EVERY * (0.5 + Math.random())) * 1000;
  let nextSource = Date.now() + 5000;
  let calls = 0, callErrors = 0;
  const lostAfterRestart = [];

  const call = async (...a) => {
    calls++;
    try {
      return await app.call(...a);
    } catch (err) {
      callErrors++;
      return undefined;
    }
  };

  // The drive: create at an even pace, resubmit what is left as a draft or failed, download what is
  // completed or failed to download, kill now and then.
  let tasks = [];
  for (;;) {
    const now = Date.now();
    const want = Math.min(TASKS, Math.ceil(TASKS * Math.min(1, (now - T0) / (createUntil - T0))));
    while (created.size < want) {
      const images = [refs[rand(refs.length)]];
      const id = await call('CreateTask', { prompt: `soak ${created.size + 1} 海边的橘猫`, images, model: 'vl-orin-2' });
      if (typeof id !== 'number') break;
      created.add(id);
      await call('SubmitTask', id);
      lastAsk.set(id, Date.now());
    }
    tasks = (await call('GetTasks')) || tasks;
    const settled = tasks.filter((t) => created.has(t.id) && t.status === '已下载').length;
    for (const t of tasks) {
      if (!created.has(t.id)) continue;
      const since = Date.now() - (lastAsk.get(t.id) || 0);
      if ((t.status === '待提交' || t.status === '失败') && since > 8000) {
        await call('SubmitTask', t.id);
        lastAsk.set(t.id, Date.now());
      } else if ((t.status === '已完成' || t.status === '下载失败') && since > 8000) {
        await call('DownloadVideo', t.id);
        lastAsk.set(t.id, Date.now());
      }
    }
    if (now > nextSource) {
      const [name, knob] = SOURCE_KNOBS[rand(SOURCE_KNOBS.length)];
      await control(`source/${name}`, knob);
      nextSource = now + 3000 + rand(7000);
    }
    if (now > nextKill && now < deadline) {
      await kill();
      await start();
      // The state file is the only memory across a kill: every task created so far must be back.
      const back = new Set(((await call('GetTasks')) || []).map((t) => t.id));
      const missing = [...created].filter((id) => !back.has(id)).length;
      if (missing) lostAfterRestart.push(`${missing} after kill ${kills}`);
      nextKill = Date.now() + (KILL_EVERY * (0.5 + Math.random())) * 1000;
      log(`kill ${kills}: ${created.size} created, ${settled} downloaded`);
    }
    if (now > deadline && created.size >= TASKS) break;
    if (created.size >= TASKS && settled === TASKS && now > deadline) break;
    await sleep(1000);
  }

  // Calm: no more faults, then everything must settle.
  const injected = (await control('knobs', undefined, 'GET'));
  await control('fault', undefined, 'DELETE');
  await control('source', undefined, 'DELETE');
  log('faults off; settling');
  const settleBy = Date.now() + 5 * 60000;
  for (;;) {
    tasks = (await call('GetTasks')) || tasks;
    const open = tasks.filter((t) => created.has(t.id) && !['已下载'].includes(t.status));
    if (open.length === 0 || Date.now() > settleBy) break;
    for (const t of open) {
      const since = Date.now() - (lastAsk.get(t.id) || 0);
      if (since < 5000) continue;
      if (t.status === '待提交' || t.status === '失败') await call('SubmitTask', t.id);
      if (t.status === '已完成' || t.status === '下载失败') await call('DownloadVideo', t.id);
      lastAsk.set(t.id, Date.now());
    }
    await sleep(1000);
  }
  const end = procStatus(app.child.pid);
  peakEver = Math.max(peakEver, end.peak);
  const stopped = await endProcess(app.child, 'SIGTERM');

  // The verdict.
  const jobs = (await control('jobs', undefined, 'GET')).jobs;
  const byKey = new Map();
  for (const j of jobs) if (j.clientTaskKey) byKey.set(j.clientTaskKey, (byKey.get(j.clientTaskKey) || 0) + 1);
  const duplicateKeys = [...byKey.values()].filter((n) => n > 1).length;
  const keyless = jobs.filter((j) => !j.clientTaskKey).length;

  const mine = tasks.filter((t) => created.has(t.id));
  const downloadDir = join(home, '视频下载');
  const files = existsSync(downloadDir) ? await readdir(downloadDir) : [];
  const expected = new Map();  // file name → task
  let verified = 0, wrong = 0, notDownloaded = 0;
  const problems = [];
  for (const t of mine) {
    if (t.status !== '已下载' || !t.video_path) {
      notDownloaded++;
      problems.push(`#${t.id} ${t.status} ${t.error_msg || ''}`.trim());
      continue;
    }
    const name = t.video_path.split('/').pop();
    if (expected.has(name)) problems.push(`#${t.id} shares ${name}`);
    expected.set(name, t);
    const job = jobs.find((j) => j.id === t.task_id);
    const head = await fetch(`${origin}/r2/copy-${t.task_id}.mp4`, { method: 'HEAD' });
    const etag = (head.headers.get('etag') || '').replaceAll('"', '');
    const st = existsSync(t.video_path) ? await stat(t.video_path) : null;
    if (job && st && st.size === VIDEO_BYTES && (await md5(t.video_path)) === etag) {
      verified++;
    } else {
      wrong++;
      problems.push(`#${t.id} ${t.video_path}: not the service's bytes`);
    }
  }
  const strays = files.filter((f) => !expected.has(f));
  const damaged = (await readdir(home)).filter((f) => f.includes('.damaged-'));

  const faultsApplied = injected.injected?.faultsApplied ?? 0;
  const rateLimited = injected.injected?.rateLimited ?? 0;
  const knobbed = (injected.sources?.gateway?.knobbed ?? 0) + (injected.sources?.store?.knobbed ?? 0);
  const mb = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
  const lines = [
    ['minutes', ((Date.now() - T0) / 60000).toFixed(1)],
    ['tasks created', mine.length],
    ['jobs on the service', `${jobs.length} (${keyless} without a client key)`],
    ['faults injected', `${faultsApplied + rateLimited + knobbed} (frame ${faultsApplied}, 429 limits ${rateLimited}, source ${knobbed})`],
    ['kills (SIGKILL)', kills],
    ['program starts / state file loads', `${starts} / ${starts - damaged.length} (damaged: ${damaged.length}, tasks missing after a restart: ${lostAfterRestart.length ? lostAfterRestart.join(', ') : 0})`],
    ['bridge calls (failed)', `${calls} (${callErrors})`],
    ['downloaded and verified', `${verified} of ${mine.length}`],
    ['not downloaded', notDownloaded],
    ['duplicate jobs per client key', duplicateKeys],
    ['wrong or partial files', wrong + strays.length],
    ['peak RSS at start', firstPeak ? `${mb(firstPeak.peak)} (RSS ${mb(firstPeak.rss)})` : '?'],
    ['peak RSS at end', `${mb(end.peak)} (RSS ${mb(end.rss)}); highest of any run ${mb(peakEver)}`],
    ['last stop (SIGTERM)', stopped],
  ];
  console.log('\nsoak result');
  for (const [k, v] of lines) console.log(`  ${k.padEnd(36)} ${v}`);
  if (strays.length) console.log(`  stray files: ${strays.slice(0, 10).join(', ')}`);
  if (problems.length) console.log(`  problems:\n    ${problems.slice(0, 20).join('\n    ')}`);
  if (failedStarts.length) console.log(`  failed starts: ${failedStarts.length}`);

  await endProcess(dev.child, 'SIGTERM');
  const ok = verified === mine.length && duplicateKeys === 0 && wrong + strays.length === 0 && damaged.length === 0 &&
    lostAfterRestart.length === 0;
  if (ok) await rm(home, { recursive: true, force: true });
  else console.log(`  data folder kept: ${home}`);
  process.exit(ok ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(2);
});
