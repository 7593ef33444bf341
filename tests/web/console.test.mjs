import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const c = require('../../frontend/dist/rules/console.js');

test('points: two decimals at most, grouped by thousands', () => {
  const cases = [
    [12345.6, '12,345.6'], [0, '0'], [1234567.891, '1,234,567.89'], [999.995, '1,000'],
    [-1234.5, '-1,234.5'], [1.005, '1.01'], ['88.10', '88.1'], ['x', '0'], [100, '100'], [-0.004, '0'],
  ];
  for (const [v, want] of cases) assert.equal(c.formatPoints(v), want, String(v));
});

test('history rows: signed amounts with two decimals, the balance after, the note or its stand-in', () => {
  const cases = [
    [{ note: '视频生成', at: '2026-12-01 10:00', amount: -3.5, balanceAfter: 96.5 },
      { label: '视频生成 · 2026-12-01 10:00', amount: '-3.50', positive: false, after: '余 96.50' }],
    [{ note: ' ', at: '2026-12-02', amount: 0, balanceAfter: 10 },
      { label: '变动 · 2026-12-02', amount: '0.00', positive: true, after: '余 10.00' }],
    [{ note: '充值', amount: 100, balanceAfter: 1234.567 },
      { label: '充值', amount: '+100.00', positive: true, after: '余 1234.57' }],
  ];
  for (const [item, want] of cases) assert.deepEqual(c.historyRow(item), want, JSON.stringify(item));
  assert.deepEqual(c.nextPage({ nextBefore: 0 }), { before: 0, more: false });
  assert.deepEqual(c.nextPage({}), { before: 0, more: false });
  assert.deepEqual(c.nextPage({ nextBefore: 4120 }), { before: 4120, more: true });
});

test('tokens: quota in points, system names, display names, the delete question', () => {
  assert.equal(c.quotaText({ remain_quota: 1000000, unlimited_quota: false }), '剩余 2 积分');
  assert.equal(c.quotaText({ remain_quota: 7250000000 }), '剩余 14,500 积分');
  assert.equal(c.quotaText({ remain_quota: 5, unlimited_quota: true }), '额度不限');
  for (const [name, system] of [['桌面客户端', true], [' 网页客户端 ', true], ['桌面客户端2', false], ['', false], [null, false]]) {
    assert.equal(c.isSystemToken(name), system, String(name));
  }
  assert.deepEqual(c.tokenRow({ id: 7, name: '  ', key: '' }),
    { name: '令牌 #7', system: false, key: '••••••••••••••••', quota: '剩余 0 积分' });
  assert.equal(c.tokenRow({ id: 1, name: '桌面客户端', key: 'sk-ab**cd' }).key, 'sk-ab**cd');
  assert.equal(c.deleteQuestion({ id: 1, name: '桌面客户端 ' }),
    '「桌面客户端」是系统令牌：删除后当前客户端会短暂失效，下次操作会自动重建。确定删除？');
  assert.equal(c.deleteQuestion({ id: 2, name: '脚本' }), '确定删除令牌「脚本」？删除后使用该令牌的程序会立即失效。');
  assert.equal(c.defaultTokenName(new Date(2026, 11, 6, 9, 5, 1)), '我的令牌 2026/12/6 09:05:01');
});

test('token panel envelopes', () => {
  const cases = [
    [200, '{"success":true,"data":{"items":[1]}}', { ok: true, data: { items: [1] } }],
    [200, '{"success":true}', { ok: true, data: { success: true } }],
    [200, 'not json', { ok: true, data: {} }],
    [200, '{"success":false,"message":"名称重复"}', { ok: false, message: '名称重复' }],
    [200, '{"success":false}', { ok: false, message: '请求失败' }],
    [401, '{"message":"未登录"}', { ok: false, message: '未登录' }],
    [403, '{"error":"forbidden"}', { ok: false, message: 'forbidden' }],
    [502, '<html>bad gateway</html>', { ok: false, message: '请求失败（HTTP 502）' }],
  ];
  for (const [status, body, want] of cases) assert.deepEqual(c.readEnvelope(status, body), want, `${status} ${body}`);
});

test('API base address and the model table', () => {
  const page = { protocol: 'https:', origin: 'https://svc.example' };
  assert.equal(c.apiBaseURL(' https://api.example ', c.pageOriginFor(page, false)), 'https://api.example');
  assert.equal(c.apiBaseURL('', c.pageOriginFor(page, false)), 'https://svc.example');
  assert.equal(c.apiBaseURL('', c.pageOriginFor(page, true)), c.DEFAULT_API_ORIGIN);
  assert.equal(c.apiBaseURL(undefined, c.pageOriginFor({ protocol: 'file:', origin: 'null' }, false)), c.DEFAULT_API_ORIGIN);

  assert.deepEqual(c.modelRows([
    { model: 'vl-a', displayName: '甲', resolutions: ['720p', '1080p'], minDuration: 4, maxDuration: 15, price: 2.5 },
    { model: 'vl-b', resolutions: [], minDuration: 0, maxDuration: 10 },
    { model: 'vl-s', price: 0, minDuration: 5, maxDuration: 15, perSecond: { '480p': 0.6, '1080p': 1.5 } },
    { model: 'vl-t', price: 0, steps: { '720p': [{ from: 4, to: 8, price: 20 }, { from: 9, to: 15, price: 35 }] } },
  ]), [
    { key: 'vl-a', name: '甲', resolutions: '720p / 1080p', price: '4–15 秒 · 2.5 积分/条' },
    { key: 'vl-b', name: 'vl-b', resolutions: '—', price: '以接口为准 · 0 积分/条' },
    { key: 'vl-s', name: 'vl-s', resolutions: '—', price: '5–15 秒 · 0.6–1.5 积分/秒' },
    { key: 'vl-t', name: 'vl-t', resolutions: '—', price: '以接口为准 · 20–35 积分/条' },
  ]);
});
