import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const n = require('../../frontend/dist/rules/notices.js');

test('a task that ends speaks once, with the words the window uses', () => {
  const task = { id: 5, prompt: ' 海边日落\n白色的狗 ', errorMsg: '余额不足' };
  const cases = [
    ['下载中', '已下载', { title: '视频已下载', body: '任务#5 海边日落 白色的狗', tag: 'task-5' }],
    ['生成中', '失败', { title: '任务失败', body: '任务#5 海边日落 白色的狗\n余额不足', tag: 'task-5' }],
    ['生成中', '超时', { title: '任务超时', body: '任务#5 海边日落 白色的狗\n余额不足', tag: 'task-5' }],
    ['下载中', '下载失败', { title: '视频下载失败', body: '任务#5 海边日落 白色的狗\n余额不足', tag: 'task-5' }],
    [undefined, '已下载', { title: '视频已下载', body: '任务#5 海边日落 白色的狗', tag: 'task-5' }],
    ['已下载', '已下载', null],  // no change
    ['生成中', '已完成', null],  // done on the service; the download is what tells
    ['排队中', '生成中', null],
  ];
  for (const [before, status, want] of cases) assert.deepEqual(n.noticeFor(before, status, task), want, `${before} -> ${status}`);
  assert.equal(n.noticeFor('生成中', '失败', null), null);
  const long = n.noticeFor('下载中', '已下载', { id: 1, prompt: '字'.repeat(41) });
  assert.equal(long.body, '任务#1 ' + '字'.repeat(40) + '…');
});
