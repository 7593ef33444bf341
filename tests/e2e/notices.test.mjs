// Notices in a browser: with serve mode's runtime, a task that ends shows the browser's
// notification while the "完成通知" switch is on; in the window the page leaves it to the program.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startFakeServer, trackEventStreams, waitForEventStream } from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
  await trackEventStreams(browser.context);
});
after(async () => { await browser?.close(); });

// The browser's notifications, recorded; permission already granted.
function recordNotifications() {
  window.__shown = [];
  function FakeNotification(title, opts) { window.__shown.push({ title, body: opts.body, tag: opts.tag }); }
  FakeNotification.prototype.close = function () {};
  FakeNotification.permission = 'granted';
  FakeNotification.requestPermission = function () { return Promise.resolve('granted'); };
  window.Notification = FakeNotification;
}

const task = (id, prompt, status) => ({
  id, prompt, images: [], videos: [], audios: [], aspect_ratio: '9:16', resolution: '720p', duration: '5',
  model: '', status, progress: 0, task_id: 's' + id, video_path: '', error_msg: '', errorMsg: '',
  readonly: false, downloaded: 0, downloadTotal: 0, downloadSpeed: 0,
});

async function openWorkbench(t, picker) {
  const server = await startFakeServer({
    desktop: true, picker,
    methods: {
      GetSettings: () => ({ downloadDir: '/videos', assetDir: '', autoMatch: true, notify: true }),
      SetNotify: () => null,
    },
  });
  t.after(() => server.close());
  server.state.auth = { authed: true, account: 'demo', balance: 10 };
  server.state.tasks = [task(1, '海边日落', '下载中'), task(2, '雪山', '生成中'), task(3, '森林', '生成中')];
  const page = await browser.context.newPage();
  t.after(() => page.close().catch(() => {}));
  await page.addInitScript(recordNotifications);
  await page.goto(server.sessionUrl);
  await page.waitForFunction(() => window.__UIReady === true && document.querySelectorAll('#taskList [data-task-id]').length === 3,
    null, { timeout: 20_000 });
  await waitForEventStream(page);
  return { server, page };
}

const shown = (page) => page.evaluate(() => window.__shown);

test('serve mode: an ended task shows a notification, none while switched off', { timeout: 60_000 }, async (t) => {
  const { server, page } = await openWorkbench(t, true);
  assert.equal(await page.isChecked('#chkNotify'), true);

  server.emit('task:progress', { id: 1, status: '已下载', progress: 1 });
  await page.waitForFunction(() => window.__shown.length === 1);
  assert.deepEqual(await shown(page), [{ title: '视频已下载', body: '任务#1 海边日落', tag: 'task-1' }]);

  await page.click('label.switch');
  assert.equal(await page.isChecked('#chkNotify'), false);
  const off = () => server.state.calls.some(([m, a]) => m === 'SetNotify' && a[0] === false);
  for (const end = Date.now() + 10_000; !off();) {
    assert.ok(Date.now() < end, 'SetNotify(false) not called');
    await new Promise((r) => setTimeout(r, 20));
  }
  server.emit('task:progress', { id: 2, status: '失败', progress: 0 });

  // Back on: the next ending speaks, and task 2's did not.
  await page.click('label.switch');
  server.emit('task:progress', { id: 3, status: '失败', progress: 0 });
  await page.waitForFunction(() => window.__shown.length === 2);
  assert.deepEqual((await shown(page)).map((n) => n.tag), ['task-1', 'task-3']);
});

test('the window: the page leaves notices to the program', { timeout: 60_000 }, async (t) => {
  const { server, page } = await openWorkbench(t, false);
  server.emit('task:progress', { id: 1, status: '已下载', progress: 1 });
  // The event has arrived once the row shows it.
  await page.waitForFunction(() => /已下载/.test(document.querySelector('#taskList [data-task-id="1"]').textContent));
  assert.deepEqual(await shown(page), []);
});
