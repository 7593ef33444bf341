// Exactly once across crashes: the real program is killed (SIGKILL) at each step of a submission
// and started again on the same data folder; submitting the task again must end with exactly one
// job on the service for its client key, every time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, pngHeader, signInAndSettle, SKIP_WITHOUT_SERVICE, startDevService, startProgram } from './processes.mjs';

const T0 = Date.now();
const trace = (m) => { if (process.env.VELLORAN_TEST_TRACE) console.error(`[${Date.now() - T0} ms] ${m}`); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Where the first run is stopped: the knob that holds the submission there, and how to tell that
// it has got there.
const POINTS = [
  { name: 'after the key is saved', fault: { path: '/up/check', stall: true }, reached: (log) => log.includes('"path":"/up/check"') },
  { name: 'during the upload', upload: { stallUploadAfterBytes: 65536 }, reached: (log) => log.includes('"path":"/up/"') },
  { name: 'after the claim', fault: { path: '/v1/videos', method: 'POST', stall: true }, reached: (log) => log.includes('"path":"/v1/videos"') },
  {
    name: 'after the creation left, its answer lost',
    fault: { path: '/v1/videos', method: 'POST', drop: true, count: 1 },
    extra: { path: '/bff/submissions/*', method: 'GET', stall: true },
    reached: (log) => log.includes('"path":"/v1/videos"') && log.includes('"path":"/bff/submissions/'),
  },
];

for (const point of POINTS) {
  test(`killed ${point.name}: one job after the restart`, { skip: SKIP_WITHOUT_SERVICE, timeout: 150000 }, async () => {
    const dev = await startDevService();
    const origin = dev.origin;
    const { control } = dev;
    let app;
    try {
      for (let round = 0; round < 2; round++) {
        await control('reset');
        const home = await mkdtemp(join(tmpdir(), 'velloran-once-'));
        trace(`round ${round}: start`);
        app = await startProgram(origin, home);
        await signInAndSettle(app);
        const image = join(home, 'ref.png');
        await writeFile(image, pngHeader(300000));
        const id = await app.call('CreateTask', { prompt: 'once', images: [image], model: 'vl-orin-2' });
        await control('requests', undefined, 'DELETE');
        if (point.fault) await control('fault', point.fault);
        if (point.extra) await control('fault', point.extra);
        if (point.upload) await control('upload', point.upload);
        await app.call('SubmitTask', id);
        const until = Date.now() + 20000;
        for (;;) {
          const seen = (await (await fetch(`${origin}/__dev/requests`)).json());
          const paths = JSON.stringify(seen);
          if (point.reached(paths)) break;
          assert.ok(Date.now() < until, `${point.name} not reached: ${paths}`);
          await sleep(50);
        }
        await sleep(100);
        trace('reached; killing');
        await endProcess(app.child, 'SIGKILL');
        await control('fault', undefined, 'DELETE');
        await control('upload', { stallUploadAfterBytes: null });

        trace('restarting');
        app = await startProgram(origin, home);
        await signInAndSettle(app);
        let task = (await app.call('GetTasks')).find((t) => t.id === id);
        assert.ok(task, 'the task survived the crash');
        trace('resubmitting');
        await app.call('SubmitTask', id);
        const done = Date.now() + 40000;
        while (Date.now() < done) {
          task = (await app.call('GetTasks')).find((t) => t.id === id);
          if (task.status === '排队中' || task.status === '生成中' || task.status === '失败') break;
          await sleep(100);
        }
        assert.ok(task.status === '排队中' || task.status === '生成中', JSON.stringify(task));
        trace(`settled: ${task.status}`);
        const jobs = (await (await fetch(`${origin}/__dev/jobs`)).json()).jobs;
        const mine = jobs.filter((j) => j.id === task.task_id);
        assert.equal(mine.length, 1);
        const sameKey = jobs.filter((j) => j.clientTaskKey === mine[0].clientTaskKey);
        assert.equal(sameKey.length, 1, `one job for the key: ${JSON.stringify(jobs)}`);
        assert.equal(jobs.length, 1, `one job in all: ${JSON.stringify(jobs)}`);
        trace('stopping the program');
        assert.equal(await endProcess(app.child, 'SIGTERM'), 0, 'the program ends cleanly');
        trace('stopped');
      }
    } finally {
      await endProcess(app?.child, 'SIGKILL');
      trace('stopping the service');
      await endProcess(dev.child, 'SIGTERM');
      trace('service stopped');
    }
  });
}
