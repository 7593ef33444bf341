// The real program against a disk that says no, through the fault injector preloaded into it: the
// download folder fills up in the middle of a large download, and the data folder turns read-only
// while tasks are on their way to the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, pngHeader, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';

const FAULT_LIB = process.env.VELLORAN_FAULT_LIB;
const SKIP = SKIP_WITHOUT_SERVICE || (FAULT_LIB ? false : 'VELLORAN_FAULT_LIB is needed');

// The injector's settings: faults under `dir` while the file `whileExists` is there.
function faultEnv(dir, { ops, nth = 1, errno, whileExists }) {
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
  return {
    LD_PRELOAD: FAULT_LIB,
    // The injector is loaded before the sanitizer's runtime, which otherwise refuses to start.
    ASAN_OPTIONS: `${asan}verify_asan_link_order=0`,
    VELLORAN_FAULT_DIR: dir,
    VELLORAN_FAULT_OPS: ops,
    VELLORAN_FAULT_NTH: String(nth),
    VELLORAN_FAULT_ERRNO: errno,
    VELLORAN_FAULT_SWITCH: whileExists,
  };
}

async function taskOf(app, id) {
  return (await app.call('GetTasks')).find((t) => t.id === id);
}

async function untilStatus(app, id, statuses, limitMs, what) {
  let task;
  await waitUntil(async () => {
    task = await taskOf(app, id);
    return task && statuses.includes(task.status);
  }, limitMs, what);
  return task;
}

test('the disk fills during a 100 MB download: 下载失败 with the cause, then space is freed and the retry resumes', { skip: SKIP, timeout: 240_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-full-'));
  const downloads = join(home, '视频下载');
  const full = join(home, 'disk-is-full');
  await writeFile(full, '');
  let app;
  try {
    await dev.control('policy', { pollIntervalMs: 500 }, 'PATCH');
    await dev.control('video', { videoBytes: 100_000_000 });
    // About 30 MB in (writes of 16 KiB), the download folder's disk is full.
    app = await startProgram(dev.origin, home, faultEnv(`${downloads}/`, { ops: 'create,write,fsync,rename', nth: 2000, errno: 'ENOSPC', whileExists: full }));
    await signInAndSettle(app);
    const image = join(home, 'ref.png');
    await writeFile(image, pngHeader(4096));
    const id = await app.call('CreateTask', { prompt: '满盘时的下载', images: [image], model: 'vl-orin-2' });
    await app.call('SubmitTask', id);
    await dev.control('time', { speed: 8 });
    const failed = await untilStatus(app, id, ['下载失败', '已下载', '失败'], 120_000, 'the download to fail');
    assert.equal(failed.status, '下载失败', JSON.stringify(failed));
    assert.equal(failed.error_msg, `下载失败: 磁盘空间不足（${downloads}）`, JSON.stringify(failed));
    const parts = (await import('node:fs')).readdirSync(downloads).filter((n) => n.endsWith('.part'));
    assert.equal(parts.length, 1, 'the part file stays for the retry');
    const kept = JSON.parse(await readFile(join(downloads, `${parts[0]}.json`), 'utf8'));
    const doneChunks = kept.done.map((d, i) => (d ? i : -1)).filter((i) => i >= 0);
    assert.ok(doneChunks.length > 0, `some chunks were whole before the disk filled: ${JSON.stringify(kept)}`);

    // Space freed: the retry takes up the part file and the file verifies.
    await dev.control('requests', undefined, 'DELETE');
    await rm(full);
    await app.call('DownloadVideo', id);
    const done = await untilStatus(app, id, ['已下载', '下载失败'], 120_000, 'the retried download');
    assert.equal(done.status, '已下载', JSON.stringify(done));
    const local = await readFile(done.video_path);
    const remote = Buffer.from(await (await fetch(`${dev.origin}/r2/copy-${done.task_id}.mp4`)).arrayBuffer());
    assert.equal(local.length, 100_000_000);
    assert.ok(local.equals(remote), 'the resumed file is the service copy');
    // What the part state named as done was not asked for again.
    const ranges = (await dev.control('requests', undefined, 'GET')).requests
      .map((r) => /^bytes=(\d+)-(\d+)$/.exec(r.headers?.Range ?? ''))
      .filter((m) => m && m[2] !== '0')
      .map((m) => [Number(m[1]), Number(m[2])]);
    assert.ok(ranges.length > 0);
    for (const i of doneChunks) {
      const [first, last] = [i * kept.chunk, Math.min((i + 1) * kept.chunk, kept.total) - 1];
      const again = ranges.filter(([a, b]) => a <= last && b >= first);
      assert.deepEqual(again, [], `chunk ${i}, whole before the disk filled, was fetched again`);
    }
  } finally {
    await endProcess(app?.child);
    await endProcess(dev.child);
  }
});

test('the data folder turns read-only with three tasks on their way: none lost or sent twice after a restart', { skip: SKIP, timeout: 240_000 }, async () => {
  const dev = await startDevService();
  const home = await mkdtemp(join(tmpdir(), 'velloran-ro-'));
  const readOnly = join(await mkdtemp(join(tmpdir(), 'velloran-ro-switch-')), 'read-only');
  let app;
  try {
    app = await startProgram(dev.origin, home, faultEnv(`${home}/`, { ops: 'create,write,fsync,rename', errno: 'EROFS', whileExists: readOnly }));
    await signInAndSettle(app);
    const image = join(home, 'ref.png');
    await writeFile(image, pngHeader(4096));
    const ids = [];
    for (const n of [1, 2, 3]) ids.push(await app.call('CreateTask', { prompt: `只读前的第 ${n} 条`, images: [image], model: 'vl-orin-2' }));
    // The creations are held at the service while the folder turns read-only under them.
    await dev.control('fault', { path: '/v1/videos', method: 'POST', delayMs: 3000 });
    for (const id of ids) await app.call('SubmitTask', id);
    await writeFile(readOnly, '');
    await waitUntil(async () => (await dev.control('requests', undefined, 'GET')).requests.filter((r) => r.path === '/v1/videos' && r.method === 'POST').length >= 3,
      20_000, 'three creations at the service');
    await waitUntil(async () => {
      const tasks = await app.call('GetTasks');
      return ids.every((id) => tasks.find((t) => t.id === id)?.task_id);
    }, 30_000, 'the three jobs confirmed in memory');
    assert.equal(await endProcess(app.child), 0, 'a stop while nothing can be saved still ends cleanly');

    // Writable again: the next run brings every task back and finds its job, making none anew.
    await rm(readOnly);
    await dev.control('fault', undefined, 'DELETE');
    app = await startProgram(dev.origin, home);
    await signInAndSettle(app);
    for (const id of ids) {
      // Its confirmation was never saved: it comes back with its key, and the submit that the
      // page offers asks the ledger, which names the job made before.
      const back = await taskOf(app, id);
      assert.ok(back, `task ${id} is there after the restart`);
      assert.equal(back.status, '待提交', JSON.stringify(back));
      await app.call('SubmitTask', id);
      const task = await untilStatus(app, id, ['排队中', '生成中', '已完成', '下载中', '已下载'], 60_000, `task ${id} followed again`);
      assert.ok(task.task_id, JSON.stringify(task));
    }
    const jobs = (await (await fetch(`${dev.origin}/__dev/jobs`)).json()).jobs;
    assert.equal(jobs.length, 3, `one job a task: ${JSON.stringify(jobs)}`);
    assert.equal(new Set(jobs.map((j) => j.clientTaskKey)).size, 3);
    assert.ok(existsSync(join(home, 'app_state.json')));
  } finally {
    await endProcess(app?.child);
    await endProcess(dev.child);
  }
});
