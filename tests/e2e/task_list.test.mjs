// The task list under a long history, in Chromium against the program in serve mode: only the rows
// near the view exist, and scrolling, the filter, the counts, "跳到" and the keyboard reach every
// task; after a change the page asks for what changed, not for the whole list, and the rows that
// stay are the same elements.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, passBootScreen, trackEventStreams, waitForEventStream } from './helpers.mjs';
import { BIN, endProcess, startProgram, waitUntil } from './processes.mjs';

const COUNT = 3000;
const STATUSES = ['待提交', '已完成', '失败'];

function stateFile() {
  const tasks = [];
  for (let id = 1; id <= COUNT; id++) {
    tasks.push({
      id, prompt: `第 ${id} 条` + (id % 7 === 0 ? '\n第二行\n第三行\n第四行' : ''),
      status_text: STATUSES[id % 3], task_id: id % 3 ? `srv-${id}` : '', error_msg: id % 3 === 2 ? '内容审核未通过' : '',
      model: 'vl-orin-2', aspect_ratio: '9:16', resolution: '720p', duration: '5', readonly: id % 3 !== 0,
    });
  }
  return JSON.stringify({ version: 4, tasks });
}

const rowIds = (page) => page.$$eval('#taskList .task-row', (rows) => rows.map((r) => Number(r.getAttribute('data-task-id'))));

test('a long history: a window of rows, every task in reach, changes not lists', { skip: BIN ? false : 'VELLORAN_BIN is needed', timeout: 180_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), 'velloran-list-'));
  await writeFile(join(home, 'app_state.json'), stateFile());
  let app;
  let browser;
  try {
    // A closed port as the service: the list is the program's alone.
    app = await startProgram('http://127.0.0.1:9', home);
    browser = await launchChromium();
    await trackEventStreams(browser.context);
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // Kept in the order the answers came, each with its body still to be read: a body read on
    // arrival would be counted only once it is read, maybe after the page has already drawn it.
    const answers = [];
    page.on('response', (res) => {
      const m = /\/__bridge\/call\/(GetTasks|GetTaskChanges)$/.exec(new URL(res.url()).pathname);
      if (m) answers.push({ method: m[1], result: res.text().then((b) => JSON.parse(b).result, () => null) });
    });
    const resultsSince = async (from, enough) => {
      let results = [];
      await waitUntil(async () => {
        results = await Promise.all(answers.slice(from).map((a) => a.result));
        return enough(results);
      }, 10_000, 'the answers');
      return results;
    };
    await page.goto(app.sessionUrl);
    await passBootScreen(page);
    await page.evaluate(() => document.getElementById('loginModal').classList.add('hidden'));
    await page.waitForSelector(`#taskList .task-row[aria-setsize="${COUNT}"]`);
    await waitForEventStream(page);

    const ids = await rowIds(page);
    assert.ok(ids.length > 3 && ids.length <= 200, `${ids.length} rows in the DOM`);
    assert.deepEqual(ids, ids.map((_, i) => i + 1), 'the first rows, in order');
    assert.equal(answers.filter((a) => a.method === 'GetTasks').length, 0);

    // The wheel to the very end: the last task is there, and still few rows.
    await page.$eval('#taskList', (l) => { l.scrollTop = l.scrollHeight; });
    await waitUntil(async () => (await rowIds(page)).includes(COUNT), 10_000, 'the last row');
    assert.ok((await rowIds(page)).length <= 200);
    const last = await page.locator(`#taskList [data-task-id="${COUNT}"]`).boundingBox();
    const box = await page.locator('#taskList').boundingBox();
    assert.ok(last.y + last.height <= box.y + box.height + 1 && last.y >= box.y, 'the last row is in view');

    // The filter and the counts.
    await page.selectOption('#filterStatus', '待提交');
    await page.waitForSelector(`#taskList .task-row[aria-setsize="${COUNT / 3}"]`);
    assert.equal(await page.textContent('#taskCount'), `筛选后 ${COUNT / 3} 条 / 共 ${COUNT} 条`);
    assert.ok((await rowIds(page)).every((id) => id % 3 === 0));

    // "跳到" a task the filter hides: the filter gives way, the row is in view and has the focus.
    await page.fill('#taskJump', '#2500');
    await page.press('#taskJump', 'Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-task-id') === '2500');
    assert.equal(await page.inputValue('#filterStatus'), '');
    const target = await page.locator('#taskList [data-task-id="2500"]').boundingBox();
    const view = await page.locator('#taskList').boundingBox();
    assert.ok(target.y >= view.y - 1 && target.y + target.height <= view.y + view.height + 1, 'the row is in view');
    await page.fill('#taskJump', '99999');
    await page.press('#taskJump', 'Enter');
    assert.equal(await page.getAttribute('#taskJump', 'aria-invalid'), 'true');
    await page.locator('#logList .log-line', { hasText: '没有任务 #99999' }).waitFor();

    // Tab walks the rows one after another, past the end of the window it started in.
    await page.locator('#taskList [data-task-id="2500"] .task-prompt').focus();
    const seen = [2500];
    for (let i = 0; i < 200; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => Number(document.activeElement?.closest('.task-row')?.getAttribute('data-task-id') || 0));
      assert.ok(id, `focus left the list after task #${seen.at(-1)}`);
      if (id !== seen.at(-1)) seen.push(id);
    }
    assert.deepEqual(seen, seen.map((_, i) => 2500 + i), 'every row in turn');
    assert.ok(seen.length > 20, `${seen.length} rows walked`);
    assert.equal(await page.locator('#logList .log-line', { hasText: '没有任务 #99999' }).count(), 1,
      'leaving the box asks for nothing again');
    assert.ok((await rowIds(page)).length <= 200);

    // A change behind the page: it asks for the changes since its version, and only the changed
    // task comes; the rows that stay are the same elements.
    // (Drafts, the tasks whose number divides by three, can be edited and deleted.)
    const [edited, victim] = seen.filter((id) => id % 3 === 0).slice(-2);
    const kept = seen.at(-1);
    await page.$eval(`#taskList [data-task-id="${kept}"]`, (el) => { el.__kept = true; });
    const before = answers.length;
    await app.call('UpdateTaskPrompt', edited, '后台改过的提示词');
    await page.waitForFunction((id) => document.querySelector(`#taskList [data-task-id="${id}"] .task-prompt`)?.value === '后台改过的提示词',
      edited);
    const delta = await resultsSince(before, (r) => r.length > 0);
    assert.ok(delta.every((d) => !d.whole), `changes, not the whole list: ${delta.map((d) => d.whole ? 'whole' : d.tasks.length)}`);
    assert.deepEqual(delta.flatMap((d) => d.tasks.map((t) => t.id)), [edited]);
    assert.equal(await page.$eval(`#taskList [data-task-id="${kept}"]`, (el) => el.__kept), true);
    const first = await answers[0].result;
    assert.equal(first.whole, true);
    assert.equal(first.tasks.length, COUNT);

    // Deleting a row: the list, the counts and the positions follow.
    await page.click(`#taskList [data-task-id="${victim}"] [data-act="delete"]`);
    await page.waitForSelector(`#taskList [data-task-id="${victim}"]`, { state: 'detached' });
    await page.waitForSelector(`#taskList .task-row[aria-setsize="${COUNT - 1}"]`);
    const removed = (await resultsSince(before, (r) => r.some((d) => d.removed?.length))).filter((d) => d.removed?.length);
    assert.deepEqual(removed.flatMap((d) => d.removed), [victim]);
    assert.equal(answers.filter((a) => a.method === 'GetTasks').length, 0);
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await endProcess(app?.child);
    await rm(home, { recursive: true, force: true });
  }
});
