// The task's whole road over the bridge in serve mode, against a spawned dev service: a draft is
// submitted, followed on the service, downloaded on its own, and the file equals the service's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { endProcess, pngHeader, SKIP_WITHOUT_SERVICE, startDevService, startProgram, waitUntil } from './processes.mjs';

test('draft → submitted → queued → generating → completed → downloaded', { skip: SKIP_WITHOUT_SERVICE, timeout: 90000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-road-'));
  const dev = await startDevService();
  let app;
  const abort = new AbortController();
  try {
    const origin = dev.origin;
    const { control } = dev;
    // Short polls, a quick job clock, a small video.
    await control('policy', { pollIntervalMs: 500 }, 'PATCH');
    await control('video', { videoBytes: 700000 });
    app = await startProgram(origin, home);
    const { call, auth } = app;

    // Every event the page would see, in order.
    const events = [];
    const stream = await fetch(`${app.origin}/__bridge/events`, { headers: auth, signal: abort.signal });
    (async () => {
      const decoder = new TextDecoder();
      let buf = '';
      try {
        for await (const piece of stream.body) {
          buf += decoder.decode(piece, { stream: true });
          let cut;
          while ((cut = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, cut);
            buf = buf.slice(cut + 2);
            const name = /^event: (.*)$/m.exec(block)?.[1];
            const data = /^data: (.*)$/m.exec(block)?.[1];
            if (name) events.push({ name, data: data ? JSON.parse(data) : null });
          }
        }
      } catch { /* aborted at the end */ }
    })();

    assert.equal((await call('Login', 'demo', 'demo-pass-123')).ok, true);
    // The history merge that sign-in starts replaces the list; it ends with "tasks:changed".
    await waitUntil(() => events.some((e) => e.name === 'tasks:changed'), 20000, 'the history merge after sign-in');
    const image = join(home, 'ref.png');
    await writeFile(image, pngHeader(4096));
    const id = await call('CreateTask', { prompt: '海边的橘猫', images: [image], model: 'vl-orin-2' });
    await call('SubmitTask', id);
    await control('time', { speed: 4 });

    let task;
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      task = (await call('GetTasks')).find((t) => t.id === id);
      if (task && (task.status === '已下载' || task.status === '失败' || task.status === '下载失败')) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(task.status, '已下载', JSON.stringify(task));

    // The event stream may deliver the last status change just after the list shows it.
    const progressOf = () => events.filter((e) => e.name === 'task:progress' && e.data.id === id).map((e) => e.data.status);
    await waitUntil(() => progressOf().includes('已下载'), 15000, 'the 已下载 event');
    const statuses = progressOf();
    const seen = (s) => statuses.indexOf(s);
    for (const s of ['排队中', '生成中', '已完成', '下载中', '已下载']) assert.ok(seen(s) >= 0, `${s} in ${statuses}`);
    assert.ok(seen('排队中') < seen('生成中') && seen('生成中') < seen('已完成') && seen('已完成') < seen('下载中'));
    // The saved-file line is logged around the last status change; it may come just after it.
    const savedLine = () => events.some((e) => e.name === 'app:log' && e.data.text.startsWith(`[任务#${id}] 视频已保存: `));
    await waitUntil(savedLine, 15000, 'the saved-file log line');
    const logs = events.filter((e) => e.name === 'app:log').map((e) => e.data.text);
    for (const line of ['开始提交...', '正在上传素材...', '任务已创建: ', '视频已保存: ']) {
      assert.ok(logs.some((l) => l.startsWith(`[任务#${id}] ${line}`)), `${line} in ${logs.join('\n')}`);
    }

    // The file's bytes are the service's.
    const local = await readFile(task.video_path);
    const serviceId = task.task_id;
    const remote = Buffer.from(await (await fetch(`${origin}/r2/copy-${serviceId}.mp4`)).arrayBuffer());
    assert.equal(local.length, 700000);
    assert.ok(local.equals(remote), 'downloaded bytes equal the service copy');
  } finally {
    abort.abort();
    await endProcess(app?.child);
    await endProcess(dev.child);
  }
});
