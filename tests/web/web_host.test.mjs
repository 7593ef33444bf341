// The browser host's pure rules, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../frontend/dist/rules/web_host.js');

test('job answers: status words, percentages, final progress, failure text', () => {
  const base = { status: '排队中', progress: 0 };
  const cases = [
    [{ status: 'queued' }, null],
    [{ status: 'PENDING', progress: 0 }, null],
    [{ status: 'in_progress', progress: 42 }, { status: '生成中', progress: 0.42 }],
    [{ status: 'processing', progress: 0.3 }, { status: '生成中', progress: 0.3 }],
    [{ status: 'succeeded', progress: 42 }, { status: '已完成', progress: 1 }],
    [{ status: 'success' }, { status: '已完成', progress: 1 }],
    [{ status: 'cancelled', error: { message: '内容违规' } }, { status: '失败', progress: 0, error_msg: '内容违规', errorMsg: '内容违规' }],
    [{ status: 'error', error: 'boom' }, { status: '失败', progress: 0, error_msg: 'boom', errorMsg: 'boom' }],
    [{ status: 'weird' }, { status: '生成中', progress: 0 }],
    ['not json', { status: '生成中', progress: 0 }],
  ];
  for (const [body, patch] of cases) assert.deepEqual(R.applyJob(base, body), patch, JSON.stringify(body));
});

test('error texts never show an object as [object Object]', () => {
  const cases = [
    [undefined, '未知错误'], ['', '未知错误'], ['纯文本', '纯文本'], [new Error('坏了'), '坏了'],
    [{ msg: '余额不足' }, '余额不足'], [{ error: 'bad' }, 'bad'], [{ error: { message: 'deep' } }, 'deep'],
    [{ error: { code: 7 } }, '{"code":7}'], [{ other: 1 }, '{"other":1}'],
  ];
  for (const [err, text] of cases) assert.equal(R.errorText(err), text, JSON.stringify(err));
  assert.equal(R.bodyErrorText('正文'), '正文');
});

test('service task id: data first, then the top level; text trimmed, numbers non-zero', () => {
  const cases = [
    [{ data: { task_id: ' t1 ' }, id: 'x' }, 't1'],
    [{ data: { taskId: '', id: 9 } }, '9'],
    [{ data: { id: 0 }, task_id: 'top' }, 'top'],
    [{ taskId: '  ' }, ''],
    [null, ''],
  ];
  for (const [answer, id] of cases) assert.equal(R.serviceTaskId(answer), id, JSON.stringify(answer));
});

test('poll interval from the policy', () => {
  const cases = [[undefined, 2000], [{}, 2000], [{ pollIntervalMs: 400 }, 2000], [{ pollIntervalMs: 500 }, 500], [{ pollIntervalMs: 90000 }, 60000], [{ pollIntervalMs: '3000' }, 2000]];
  for (const [client, ms] of cases) assert.equal(R.pollInterval(client), ms, JSON.stringify(client));
});

test('history merge: drafts last, local numbers and further statuses kept, stale tasks dropped, numbers never shared', () => {
  const local = [
    { id: 1, task_id: '', status: '待提交', prompt: '草稿', images: ['web/a/x.png'] },
    { id: 2, task_id: 'sA', status: '生成中', progress: 0.5, images: ['web/b/y.png'], video_path: '' },
    { id: 3, task_id: 'sB', status: '已完成', progress: 1, video_path: 'sB_视频.mp4' },
    { id: 4, task_id: 'sGone', status: '排队中' },
    { id: 5, task_id: 'sC', status: '排队中', progress: 0.1 },
  ];
  const items = [
    { id: 70, task_id: 'sA', status: '排队中', progress: 20, prompt: 'A', created_at: 30, model: 'm1' },
    { id: 71, task_id: 'sB', status: '已完成', progress: 100, prompt: 'B', created_at: 20 },
    { id: 72, task_id: 'sC', status: '排队中', progress: 30, prompt: 'C', created_at: 25 },
    { id: 1, task_id: 'sD', status: '', progress: 0, prompt: 'D', created_at: 10, error_msg: '' },
    { id: 9, task_id: 'sE', status: 'failed', progress: 0, prompt: 'E', created_at: 40 },
    { id: 80, status: '已完成' },
  ];
  const { tasks, next } = R.mergeHistory(local, items, 6);
  const pick = (t) => [t.id, t.task_id, t.status, t.progress, t.readonly === true];
  assert.deepEqual(tasks.map(pick), [
    [6, 'sD', '排队中', 0, true],          // its number 1 belongs to the draft
    [3, 'sB', '已下载', 1, true],          // a downloaded file turns 已完成 into 已下载
    [5, 'sC', '排队中', 0.3, true],        // equal statuses: the larger progress
    [2, 'sA', '生成中', 0.5, true],        // further along locally
    [9, 'sE', '失败', 0, true],
    [1, '', '待提交', undefined, false],
  ]);
  assert.equal(next, 10);
  assert.deepEqual(tasks[3].images, ['web/b/y.png']);
  assert.equal(tasks[3].model, 'm1');
});

test('history merge: numbers stay unique whatever the listing order; kept tasks are the same objects', () => {
  const cases = [
    // [local tasks, listing, next]
    [[{ id: 3, task_id: 'A', status: '生成中' }], [{ id: 3, task_id: 'B' }, { id: 9, task_id: 'A' }], 4],
    [[{ id: 3, task_id: 'A', status: '生成中' }, { id: 4, task_id: '', status: '待提交' }],
      [{ id: 4, task_id: 'C' }, { id: 3, task_id: 'B' }, { id: 3, task_id: 'A' }, { id: 5, task_id: 'D' }], 5],
    [[{ id: 2, task_id: 'A' }, { id: 5, task_id: 'B' }], [{ id: 5, task_id: 'N' }, { id: 2, task_id: 'M' }, { task_id: 'B' }, { task_id: 'A' }], 3],
  ];
  for (const [local, items, next] of cases) {
    const { tasks } = R.mergeHistory(local, items, next);
    const ids = tasks.map((t) => t.id);
    assert.equal(new Set(ids).size, ids.length, `numbers shared: ${JSON.stringify(tasks.map((t) => [t.id, t.task_id]))}`);
    for (const old of local) {
      const kept = tasks.find((t) => t.task_id === old.task_id && old.task_id);
      if (kept) assert.equal(kept, old, `task ${old.task_id} replaced by a copy`);
    }
  }
});

test('file names for downloads and generated images', () => {
  const cases = [
    ['sid1', 4, '猫/狗:在\\草地*上?"跑"<跳>|\n第二行很长很长很长很长很长', 'sid1_猫 狗 在 草地 上  跑  跳   第二行很长.mp4'],
    ['', 4, '   ', 'task4.mp4'],
    ['x', 1, '/ / /', 'x.mp4'],
  ];
  for (const [sid, n, prompt, name] of cases) assert.equal(R.downloadName(sid, n, prompt), name, prompt);
  const thirty = 'a/b/c/d/e/f/g/h/i/j/k/l/m/n/op';
  assert.equal(R.downloadName('t', 1, thirty), 't_a b c d e f g h i j k l .mp4');
  assert.equal(R.imageName(''), 't2i.png');
  assert.equal(R.imageName('角色:林夏/正面<近景>|"x"?*\\abcdefghijklmnop'), '角色_林夏_正面_近景___x____abcde.png');
});

test('storyboard model alias by quality and duration mode', () => {
  const modes = ['smart', 'fixed_15', 'fixed_30', 'other'];
  const rows = {
    cheap: ['sb-v14', 'sb-v14-15s', 'sb-v14-30s', 'sb-v14'],
    expensive: ['sb-v14-gpt', 'sb-v14-gpt-15s', 'sb-v14-gpt-30s', 'sb-v14-gpt'],
    anything: ['sb-v14', 'sb-v14-15s', 'sb-v14-30s', 'sb-v14'],
  };
  for (const [q, names] of Object.entries(rows)) modes.forEach((m, i) => assert.equal(R.storyboardModel(q, m), names[i], `${q} ${m}`));
});

test('event stream: chunks split anywhere, CRLF, comments and [DONE]', () => {
  const stream = ': keep-alive\r\n\r\ndata: {"choices":[{"delta":{"content":"{\\"a\\""}}]}\r\n\r\n' +
    'event: x\ndata:{"choices":[{"delta":{"content":":1}"}}]}\n\ndata: not json\n\ndata: [DONE]\n\ndata: {"choices":[]}';
  const run = (cuts) => {
    const r = R.createSseReader();
    const datas = [];
    let at = 0;
    for (const c of [...cuts, stream.length]) { datas.push(...r.push(stream.slice(at, c))); at = c; }
    datas.push(...r.end());
    return datas.map(R.storyboardEvent).filter(Boolean).map((e) => e.content).join('');
  };
  const whole = run([]);
  assert.equal(whole, '{"a":1}');
  for (let i = 1; i < stream.length; i++) assert.equal(run([i]), whole, `cut at ${i}`);
  assert.equal(run(Array.from({ length: stream.length - 1 }, (_, i) => i + 1)), whole, 'one character at a time');
  assert.deepEqual(R.storyboardEvent('{"error":{"message":"额度不足"}}'), { error: '额度不足' });
  assert.deepEqual(R.storyboardEvent('{"error":true}'), { error: '解析服务返回错误' });
});

test('poll failures: the third in a row reports once, a success starts over', () => {
  const f = R.createFailureCounter();
  const seq = ['fail', 'fail', 'fail', 'fail', 'ok', 'fail', 'fail', 'fail'];
  assert.deepEqual(seq.map((s) => (s === 'ok' ? f.ok(7) : f.fail(7))), [false, false, true, false, undefined, false, false, true]);
  assert.equal(f.fail(8), false, 'counted per task');
});

test('stored thumbnails: newest first until the budget, older ones dropped', () => {
  const big = 'x'.repeat(400000);
  const assets = [{ path: 'a', thumb: big }, { path: 'b', thumb: 'small' }, { path: 'c', thumb: big }, { path: 'd', thumb: big }, { path: 'e', thumb: big }];
  const kept = R.boundThumbs(assets);
  assert.deepEqual(kept.map((a) => 'thumb' in a), [false, false, true, true, true]);
  assert.equal(assets[0].thumb, big, 'the list in memory keeps them');
  assert.deepEqual(R.boundThumbs([{ path: 'a', thumb: 'x'.repeat(900000) }]).map((a) => 'thumb' in a), [true]);
});

test('kept tasks: the last 500 not yet submitted, and submitted ones carrying a key or a saved file', () => {
  const tasks = [];
  for (let i = 1; i <= 520; i++) tasks.push({ id: i, task_id: '', status: '待提交' });
  tasks.push({ id: 600, task_id: 's', status: '待提交' }, { id: 601, task_id: '', status: '失败', client_key: 'k' },
    { id: 602, task_id: 's2', status: '排队中', client_key: 'k2' }, { id: 603, task_id: 's3', status: '已下载', video_path: 'a.mp4' });
  const kept = R.storedTasks(tasks);
  assert.deepEqual([kept.length, kept[0].id], [502, 22]);
  assert.deepEqual(kept.slice(-3).map((t) => t.id), [601, 602, 603], 'the job without key or file is the history\'s');
});

test('a task whose creation may have reached the service is looked up; what the answer changes', () => {
  const S = '提交中', F = '失败', D = '待提交';
  const job = { found: true, taskId: 'j1', serverStatus: 'running' };
  const cases = [
    // task, lookup answer, unsettled, patch
    [{ status: S, client_key: 'k' }, job, true, { task_id: 'j1', status: '生成中', progress: 0, error_msg: '', errorMsg: '' }],
    [{ status: F, client_key: 'k', error_msg: '请求超时' }, { found: true, taskId: 'j2', serverStatus: '' }, true, { task_id: 'j2', status: '排队中', progress: 0, error_msg: '', errorMsg: '' }],
    [{ status: S, client_key: 'k' }, null, true, { status: D, progress: 0 }],
    [{ status: F, client_key: 'k' }, null, true, null],
    [{ status: D, client_key: 'k' }, null, false, null],
    [{ status: S, client_key: '' }, null, false, null],
    [{ status: S, client_key: 'k', task_id: 'j' }, null, false, null],
  ];
  for (const [t, found, open, patch] of cases) {
    assert.equal(R.unsettled(t), open, JSON.stringify(t));
    if (open) assert.deepEqual(R.settle(t, found), patch, JSON.stringify(t));
  }
});

test('kept records of jobs the history dropped go once the history would have listed them', () => {
  const H = 3600 * 1000, now = 100 * H;
  const records = [
    { id: 1, task_id: 'a', saved_at: now - 40 * H },
    { id: 2, task_id: 'b', saved_at: now - 40 * H },
    { id: 3, task_id: 'c', saved_at: now - H },
    { id: 4, task_id: '', saved_at: 0 },
  ];
  assert.deepEqual(R.staleRecords(records, [{ task_id: 'b' }], now), [1]);
});

test('edited image data is checked before it replaces the file', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const cases = [
    ['a.gif', png, '该格式不支持保存：gif'],
    ['a.png', 'data:text/plain;base64,AAAA', '图片数据格式不正确'],
    ['a.png', 'blob:xyz', '图片数据格式不正确'],
    ['a.jpg', png, '图片格式与扩展名不匹配'],
    ['a.png', 'data:image/png;base64,@@@@', '图片数据损坏'],
    ['a.png', 'data:image/png;base64,', '图片数据为空'],
  ];
  for (const [name, data, msg] of cases) assert.equal(R.checkImageData(name, data).msg, msg, `${name} ${data}`);
  assert.deepEqual(R.checkImageData('A.PNG', png), { mime: 'image/png', base64: 'iVBORw0KGgo=' });
});
