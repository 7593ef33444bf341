import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const o = require('../../frontend/dist/rules/options.js');

const stepped = {
  model: 'vl-tessel-1', pricingMode: 'step', price: 0,
  steps: { '720p': [{ from: 4, to: 8, price: 20 }, { from: 9, to: 15, price: 35 }] },
};

test('model labels: display name first, else the key without its short code', () => {
  const models = [{ model: 'ab12-foo', displayName: '' }, { model: 'x-named', displayName: '有名' }];
  const cases = [
    ['ab12-foo', 'foo'], ['abcde-foo', 'abcde-foo'], ['x-named', '有名'], ['AB-', 'AB-'], ['', '-'],
    ['Zz9-bar-baz', 'bar-baz'],
  ];
  for (const [key, label] of cases) assert.equal(o.modelLabel(models, key), label, key);
});

test('price label for every pricing mode', () => {
  const perSecond = { model: 'p', perSecond: { '1080p': 1.5 } };
  const cases = [
    // [record, resolution, seconds, label]
    [stepped, '720P', 10, '本条预计: 35 积分（720P × 10秒，以提交时为准）'],
    [{ ...stepped, price: 50 }, '720p', 20, '本条预计: 50 积分（按条计费，以提交时为准）'],
    [stepped, '720p', 20, '本条预计: --'],
    [perSecond, '1080p', 5, '本条预计: 7.5 积分（1080P × 5秒，以提交时为准）'],
    [{ model: 'p', perSecond: { '720p': 1.425 } }, '720p', 5, '本条预计: 7.13 积分（720P × 5秒，以提交时为准）'],
    [perSecond, '720p', 5, '本条预计: --'],
    [{ model: 'p', pricingMode: 'per_call', price: 12, perSecond: { '720p': 1 } }, '720p', 5,
      '本条预计: 12 积分（按条计费，以提交时为准）'],
    [{ model: 'p', pricingMode: 'per_second', perSecond: { '720p': 1 }, price: 3 }, '720p', 0,
      '本条预计: 3 积分（按条计费，以提交时为准）'],
  ];
  for (const [record, res, secs, label] of cases) {
    assert.equal(o.priceLabel([record], record.model, res, secs), label, `${JSON.stringify(record)} ${res} ${secs}`);
  }
  assert.equal(o.priceLabel([], '', '720p', 5), '本条预计: --');
});

test('points formatting', () => {
  const cases = [[7.125, '7.13'], [7.5, '7.5'], [7, '7'], [0.1 + 0.2, '0.3'], [NaN, '-'], ['x', '-'], [2.005, '2.01']];
  for (const [v, text] of cases) assert.equal(o.formatPoints(v), text, String(v));
});

test('clamping durations', () => {
  const models = [{ model: 'm', durations: [5, 10, 15] }, { model: 'w', minDuration: 4, maxDuration: 12 }];
  const options = { durations: [5, 8, 10, 12, 15, 20, 30] };
  const cases = [
    // [models, options, key, value, clamped]
    [models, options, 'm', 12, 10], [models, options, 'm', 12.5, 10], [models, options, 'm', 40, 15],
    [models, options, 'm', 0, 15], [models, options, 'm', 'abc', 15], [models, options, 'm', '10', 10],
    [models, options, 'w', 30, 12], [models, options, 'w', 3, 5],
    [models, options, 'gone-model', 25, 20],
    [[], {}, 'none', 7.6, 8], [[], {}, 'none', '', 30], [[], {}, 'none', -3, 30],
  ];
  for (const [ms, opts, key, value, want] of cases) {
    assert.equal(o.clampDuration(ms, opts, key, value), want, `${key} ${JSON.stringify(value)}`);
  }
});

test('duration list: own list, reference keys, window over the global list, choice kept or moved', () => {
  const options = { durations: [3, 4, 5, 8, 10, 12, 15, 20, 30] };
  const cases = [
    // [model, current, values, chosen]
    [{ durations: [5, 10, 15] }, null, [5, 10, 15], 15],
    [{ durations: [5, 10, 15], defaultDuration: 10 }, null, [5, 10, 15], 10],
    [{ maxReferenceByDuration: { 15: 3, 5: 6, x: 1 } }, null, [5, 15], 15],
    [{ minDuration: 4, maxDuration: 12 }, 15, [4, 5, 8, 10, 12], 12],
    [{ minDuration: 4, maxDuration: 12 }, 3, [4, 5, 8, 10, 12], 4],
    [{ minDuration: 4, maxDuration: 12 }, 8, [4, 5, 8, 10, 12], 8],
    [{ minDuration: 40, maxDuration: 50 }, 8, null, 8],
    [null, null, options.durations, 30],
  ];
  for (const [model, current, values, chosen] of cases) {
    const got = o.durationChoice(model, options, current);
    assert.deepEqual(got.values, values, JSON.stringify(model));
    assert.equal(got.value, chosen, `${JSON.stringify(model)} from ${current}`);
  }
});

test('resolution and aspect choices', () => {
  const options = { resolutions: ['480p', '720p', '1080p'], aspectRatios: ['16:9', '9:16', '1:1'] };
  const res = [
    [{ resolutions: ['720p', '1080P'] }, '', ['720p', '1080P'], '1080P'],
    [{ resolutions: ['720p', '1080p'] }, '720p', ['720p', '1080p'], '720p'],
    [{ resolutions: ['480p', '720p'], defaultResolution: '720P' }, '1080p', ['480p', '720p'], '720p'],
    [{ resolutions: ['480p', '720p'] }, '', ['480p', '720p'], '480p'],
    [{}, '', options.resolutions, '1080p'],
  ];
  for (const [model, cur, values, chosen] of res) {
    assert.deepEqual(o.resolutionChoice(model, options, cur), { values, value: chosen }, JSON.stringify(model));
  }
  assert.equal(o.aspectChoice(options, '').value, '9:16');
  assert.equal(o.aspectChoice(options, '1:1').value, '1:1');
  assert.equal(o.aspectChoice({ aspectRatios: ['4:3'] }, '1:1').value, '4:3');
  assert.equal(o.aspectChoice({}, '1:1').values, null);
});

test('shelf order and limits', () => {
  const models = [
    { model: 'c', order: 30 }, { model: 'a', order: 10, onShelf: false }, { model: 'b' }, { model: 'd', order: 30 },
  ];
  assert.deepEqual(o.shelfModels(models).map((m) => m.model), ['b', 'c', 'd']);
  assert.deepEqual(o.filterModels(models).map((m) => m.model), ['b', 'a', 'c', 'd']);

  const m = { maxReference: 9, maxReferenceByDuration: { 15: 3 } };
  const cases = [[m, {}, 15, 3], [m, {}, 10, 9], [{}, { maxReference: 4 }, 10, 4], [{}, {}, 10, 0], [null, { maxReference: 2 }, 5, 2]];
  for (const [model, options, dur, limit] of cases) assert.equal(o.referenceLimit(model, options, dur), limit);

  assert.equal(o.promptLimit([{ model: 'x', maxPromptChars: 2000 }], 'x'), 2000);
  assert.equal(o.promptLimit([{ model: 'x' }], 'x'), 0);
  assert.deepEqual(o.promptCountText('猫🐱ab', 3), { text: '4 / 3 字', over: true });
  assert.deepEqual(o.promptCountText('猫', 0), { text: '', over: false });
});

test('parse cost estimate', () => {
  const models = [{ model: 'p', pricingMode: 'per_second', perSecond: { '720p': 1 }, minDuration: 5, maxDuration: 15 }, stepped];
  const options = { durations: [5, 10, 15] };
  const cases = [
    ['p', '720p', 'smart', '约 5–15 积分/条（以提交时为准）'],
    ['p', '720p', 'fixed_30', '约 15 积分/条（以提交时为准）'],
    ['p', '720p', 'fixed_15', '约 15 积分/条（以提交时为准）'],
    ['vl-tessel-1', '720p', 'fixed_15', '约 35 积分/条（以提交时为准）'],
    ['p', '1080p', 'smart', '--'],
    ['missing', '720p', 'smart', '--'],
  ];
  for (const [key, res, mode, text] of cases) assert.equal(o.parseCostText(models, options, key, res, mode), text, `${key} ${mode}`);
});

test('text-to-image select', () => {
  assert.deepEqual(o.imageResolutionList({ enabled: true, options: [
    { key: '1k', label: '', price: 0.2 }, { key: '4k', label: '超清', price: 1 }, { label: 'no key' }, { key: '2k', price: 0 },
  ] }), {
    entries: [{ value: '1k', text: '1K · 0.2/张' }, { value: '4k', text: '超清' }, { value: '2k', text: '2K' }],
    disabled: false, title: '出图分辨率（单价由服务端下发）',
  });
  assert.deepEqual(o.imageResolutionList({ enabled: false }), { entries: null, disabled: true, title: '服务端已关闭文生图' });
  assert.equal(o.imageResolutionList(undefined).disabled, false);
});
