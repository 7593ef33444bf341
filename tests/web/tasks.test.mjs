import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const t = require('../../frontend/dist/rules/tasks.js');
const a = require('../../frontend/dist/rules/account.js');

test('log line class: errors win over successes, successes over warnings', () => {
  const cases = [
    ['提交任务 #3 失败: 超时', 'log-error'],
    ['Upload ERROR', 'log-error'],
    ['❌ 已完成', 'log-error'],
    ['任务 #2 已完成，重试 0 次', 'log-ok'],
    ['🎉 新功能', 'log-ok'],
    ['已保存到 视频下载/x.mp4', 'log-ok'],
    ['第 2 次重试', 'log-warn'],
    ['⚠ 余额不足', 'log-warn'],
    ['轮询已停止', 'log-warn'],
    ['已就绪。登录后即可新建任务。', 'log-plain'],
  ];
  for (const [text, cls] of cases) assert.equal(t.logLineClass(text), cls, text);
});

test('byte sizes and the download line', () => {
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1258291, '1.2 MB'], [150 * 1024, '150 KB'],
    [5 * 1024 ** 3, '5.0 GB'], [2048 * 1024 ** 3, '2048 GB']];
  for (const [n, text] of sizes) assert.equal(t.formatBytes(n), text, String(n));

  const lines = [
    ['下载中', 0, 0, 0, '正在连接下载源…'],
    ['下载中', 100, 100, 5, '下载完成，正在校验…'],
    ['下载中', 1048576, 6291456, 0, '已下载 1.0 MB / 6.0 MB'],
    ['下载中', 1048576, 6291456, 262144, '已下载 1.0 MB / 6.0 MB · 256 KB/s'],
    ['已下载', 10, 10, 10, ''],
  ];
  for (const [status, done, total, speed, line] of lines) {
    assert.equal(t.downloadLine(status, done, total, speed), line, `${status} ${done}/${total}`);
  }
});

test('parameter text and progress width', () => {
  const label = (k) => `L(${k})`;
  assert.equal(t.paramText({ model: 'm', aspect_ratio: '9:16', resolution: '720p', duration: '10' }, label),
    '模型:L(m)\u3000比例:9:16\u3000分辨率:720p\u3000时长:10秒');
  assert.equal(t.paramText({}, label), '模型:-\u3000比例:-\u3000分辨率:-\u3000时长:-');
  const widths = [[0.424, 42], [0.425, 43], [1.7, 100], [-1, 0], [undefined, 0], ['0.5', 50]];
  for (const [p, w] of widths) assert.equal(t.progressPercent(p), w, String(p));
});

test('visible rows and the count line', () => {
  const tasks = [
    { id: 1, model: 'a', status: '' },
    { id: 2, model: 'a', status: '已完成' },
    { id: 3, model: 'b', status: '生成中' },
    { id: 4, model: 'b', status: '待重查' },
    { id: 5, model: 'a', status: '待提交' },
  ];
  const cases = [
    // [filter, visible ids, count text]
    [{ model: '', status: '' }, [1, 2, 3, 4, 5], '运行中 2'],
    [{ model: 'a', status: '' }, [1, 2, 5], '筛选后 3 条 / 共 5 条 · 运行中 2'],
    [{ model: '', status: '待提交' }, [1, 5], '筛选后 2 条 / 共 5 条 · 运行中 2'],
    [{ model: 'b', status: '已完成' }, [], '筛选后 0 条 / 共 5 条 · 运行中 2'],
  ];
  for (const [filter, ids, text] of cases) {
    const visible = t.visibleTasks(tasks, filter);
    assert.deepEqual(visible.map((x) => x.id), ids, JSON.stringify(filter));
    assert.equal(t.countText(tasks, visible.length, filter), text, JSON.stringify(filter));
  }
  assert.equal(t.countText([{ status: '已下载' }], 1, {}), '');
  assert.ok(t.isRunning('待重查') && t.isRunning('下载中') && !t.isRunning('超时') && !t.isRunning(''));
});

test('a list after the changes the program sends', () => {
  const task = (id, prompt = `p${id}`) => ({ id, prompt });
  const before = [task(1), task(2), task(3)];
  const ids = (list) => list.map((x) => `${x.id}:${x.prompt}`).join(' ');
  const cases = [
    [{ version: 9, whole: true, tasks: [task(7)] }, '7:p7'],
    [{ version: 9, tasks: [task(2, '改')], removed: [] }, '1:p1 2:改 3:p3'],
    [{ version: 9, tasks: [task(4)], removed: [1] }, '2:p2 3:p3 4:p4'],
    [{ version: 9, tasks: [task(4)], removed: [2], order: [4, 3, 1, 2] }, '4:p4 3:p3 1:p1'],
    [{ version: 9, tasks: [null, 5, task(3, '新')], removed: [99] }, '1:p1 2:p2 3:新'],
    [{ version: 9 }, '1:p1 2:p2 3:p3'],
    ['nonsense', '1:p1 2:p2 3:p3'],
  ];
  for (const [answer, want] of cases) assert.equal(ids(t.applyChanges(before, answer)), want, JSON.stringify(answer));
  assert.equal(ids(before), '1:p1 2:p2 3:p3', 'the list it was given is left as it was');
});

test('progress laid over the list: what came before the asking goes with its task, what came after stays', () => {
  // Tasks 1 and 2 had events before the answer was asked for (at 5), task 3 after it.
  const live = { 1: { ev: { status: '下载中' }, seq: 2 }, 2: { ev: { status: '生成中' }, seq: 5 }, 3: { ev: { status: '已下载' }, seq: 6 } };
  const cases = [
    [{ version: 9, tasks: [{ id: 1 }, { id: 3 }] }, '2 3'],
    [{ version: 9, whole: true, tasks: [] }, '3'],
    [{ version: 9, tasks: [] }, '1 2 3'],
    [{ version: 9 }, '1 2 3'],
  ];
  for (const [answer, kept] of cases) {
    assert.equal(Object.keys(t.progressAfter(live, answer, 5)).join(' '), kept, JSON.stringify(answer));
  }
});

test('file kinds by extension', () => {
  const cases = [['/a/B.PNG', 'image'], ['c:\\x\\y.webm', 'video'], ['/m/song.flac', 'audio'], ['/n/notes.txt', ''], ['noext', '']];
  for (const [p, k] of cases) assert.equal(t.kindOf(p), k, p);
});

test('register checks stop at the first problem', () => {
  const cases = [
    // [account, password, confirm, card, message or null, focus]
    ['', 'password1', 'password1', 'C', '请输入账号与密码', ''],
    ['  ', 'password1', 'password1', 'C', '请输入账号与密码', ''],
    ['lin', 'pass123', 'pass123', 'C', '密码长度需为 8-128 位', ''],
    ['lin', 'x'.repeat(129), 'x'.repeat(129), 'C', '密码长度需为 8-128 位', ''],
    ['lin', '密码密码密码密码', '密码密码密码密码', 'C', null, ''],
    ['lin', 'password1', 'password2', '', '两次输入的密码不一致', 'confirm'],
    ['lin', 'password1', 'password1', '  ', '首次注册必须填写充值卡密（注册即充值）', 'card'],
    ['lin', ' password1 ', ' password1 ', 'C', null, ''],
  ];
  for (const [acc, pwd, confirm, card, msg, focus] of cases) {
    const got = a.registerProblem(acc, pwd, confirm, card);
    assert.equal(got && got.msg, msg ?? null, `${acc}/${pwd}/${confirm}/${card}`);
    if (msg) assert.equal(got.focus, focus);
  }
});

test('account label', () => {
  const fmt = (v) => String(v);
  assert.equal(a.authLabel({ authed: false, account: 'x' }, fmt), '未登录');
  assert.equal(a.authLabel({ authed: true, account: '', balance: 3 }, fmt), '已登录 · 余额 3 积分');
  assert.equal(a.resultMessage({ ok: true, msg: '' }, '登录成功', '登录失败'), '登录成功');
  assert.equal(a.resultMessage({ ok: false, msg: '用户名或密码错误' }, '登录成功', '登录失败'), '用户名或密码错误');
});

test('task status words are written in the task rules only', () => {
  const dist = fileURLToPath(new URL('../../frontend/dist/', import.meta.url));
  const words = Object.values(t.WORDS).join('|');
  const setOrCompared = new RegExp(`status\\s*(=|===|!==|:)\\s*'(${words})'`);
  // The text-to-image list has statuses of its own, some spelt alike.
  const own = new Set(['rules/tasks.js', 'views/t2i.js']);
  const walk = (dir) => readdirSync(join(dist, dir), { withFileTypes: true }).flatMap((e) => {
    const rel = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) return e.name === 'vendor' ? [] : walk(rel);
    return e.name.endsWith('.js') ? [rel] : [];
  });
  for (const rel of walk('')) {
    if (own.has(rel)) continue;
    const m = setOrCompared.exec(readFileSync(join(dist, rel), 'utf8'));
    assert.equal(m, null, `${rel} spells a status word: ${m && m[0]}`);
  }
});
