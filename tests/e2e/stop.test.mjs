// Stopping with work in flight: SIGTERM while an upload hangs, while a job's poll hangs and while
// a slow download runs ends the program with status 0 within two seconds; after the restart the
// submission makes one job, and the download started again fetches little more than what the
// first one had not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, pngHeader, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';

const trace = (m) => { if (process.env.VELLORAN_TEST_TRACE) console.error(m); };
const SIZE = 24_000_000;

// Sends SIGTERM and answers [exit code, milliseconds until the process ended].
async function stopTimed(child) {
  const t0 = Date.now();
  const code = await endProcess(child, 'SIGTERM', 10000);
  return [code, Date.now() - t0];
}

test('SIGTERM during an upload, a hung poll and a slow download: exit 0 within 2 s each, one job, the download resumes', { skip: SKIP_WITHOUT_SERVICE, timeout: 150000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-stop-'));
  const dev = await startDevService();
  let app;
  try {
    const origin = dev.origin;
    const { control } = dev;
    const served = async () => {
      const s = (await control('source', undefined, 'GET')).sources;
      return s.gateway.bodyBytes + s.store.bodyBytes;
    };
    await control('policy', { pollIntervalMs: 300 }, 'PATCH');
    await control('video', { videoBytes: SIZE });

    app = await startProgram(origin, home);
    await signInAndSettle(app);
    const image = join(home, 'ref.png');
    await writeFile(image, pngHeader(300000));
    const id = await app.call('CreateTask', { prompt: 'stop', images: [image], model: 'vl-orin-2' });
    const taskOf = async () => (await app.call('GetTasks')).find((t) => t.id === id);

    // An upload that stops moving: the stop must not wait for it, and the next submission makes
    // the one job.
    await control('upload', { stallUploadAfterBytes: 65536 });
    await control('requests', undefined, 'DELETE');
    await app.call('SubmitTask', id);
    await waitUntil(async () => (await control('requests?path=/up/', undefined, 'GET')).requests.some((e) => e.path === '/up/'),
      20000, 'the upload reaching the service');
    let [code, ms] = await stopTimed(app.child);
    trace(`stop during an upload: ${ms} ms`);
    assert.equal(code, 0, 'exit status after SIGTERM during an upload');
    assert.ok(ms < 2000, `the stop during an upload took ${ms} ms`);
    await control('upload', { stallUploadAfterBytes: null });
    app = await startProgram(origin, home);
    await signInAndSettle(app);
    await app.call('SubmitTask', id);
    await waitUntil(async () => (await taskOf()).task_id !== '', 30000, 'the job\'s creation');

    // A poll that hangs on the service: the stop must not wait for its answer.
    await control('requests', undefined, 'DELETE');
    await control('fault', { path: '/v1/videos/*', method: 'GET', stall: true });
    const polled = async () => (await control('requests?path=/v1/videos/', undefined, 'GET')).requests.some((e) => e.method === 'GET');
    await waitUntil(polled, 20000, 'a poll reaching the service');
    const jobs = (await control('jobs', undefined, 'GET')).jobs;
    assert.equal(jobs.length, 1, `one job after the stop and the submission again: ${JSON.stringify(jobs)}`);
    [code, ms] = await stopTimed(app.child);
    assert.equal(code, 0, 'exit status after SIGTERM during a poll');
    trace(`stop during a poll: ${ms} ms`);
    assert.ok(ms < 2000, `the stop during a poll took ${ms} ms`);
    await control('fault', undefined, 'DELETE');

    // The job finishes; both sources answer slowly; the download that starts on its own is stopped
    // a third of the way in.
    for (const source of ['gateway', 'store']) await control(`source/${source}`, { rateBytesPerSec: 1_000_000 });
    await control('time', { speed: 50 });
    app = await startProgram(origin, home);
    await signInAndSettle(app);
    await waitUntil(async () => (await taskOf()).status === '已完成', 60000, 'the job\'s end');
    await app.call('DownloadVideo', id);
    // What the sources have sent, not the task's progress: that counts finished pieces only.
    await waitUntil(async () => (await served()) >= SIZE / 3, 60000, 'a third of the download');
    [code, ms] = await stopTimed(app.child);
    assert.equal(code, 0, 'exit status after SIGTERM during a download');
    trace(`stop during a download: ${ms} ms`);
    assert.ok(ms < 2000, `the stop during a download took ${ms} ms`);

    // Started again by the user, the download fetches only what was missing (give or take 5 %).
    // Taking the knobs off keeps the sources' counts.
    for (const source of ['gateway', 'store']) await control(`source/${source}`, null);
    const before = await served();
    assert.ok(before < SIZE, `the first download had fetched ${before} bytes before the stop`);
    app = await startProgram(origin, home);
    await signInAndSettle(app);
    await app.call('DownloadVideo', id);
    let t;
    await waitUntil(async () => {
      t = await taskOf();
      assert.notEqual(t.status, '下载失败', JSON.stringify(t));
      return t.status === '已下载';
    }, 60000, 'the download started again');
    const file = await readFile(t.video_path);
    assert.equal(file.length, SIZE);
    const fetched = await served();
    trace(`fetched ${fetched} bytes for ${SIZE} (${before} before the stop)`);
    assert.ok(fetched <= SIZE * 1.05, `fetched ${fetched} bytes for a ${SIZE}-byte file`);
    assert.equal(await endProcess(app.child, 'SIGTERM'), 0);
  } finally {
    await endProcess(app?.child, 'SIGKILL');
    await endProcess(dev.child, 'SIGTERM');
  }
});
