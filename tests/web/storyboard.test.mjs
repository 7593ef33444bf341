import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const S = require('../../frontend/dist/rules/storyboard.js');

const RESULT = {
  scenes: [{ id: 's1', name: '仓库', image_prompt: '昏暗仓库' }, { id: 's2', name: '', image_prompt: '' }],
  characters: [{ id: 'c1', name: '陈默', image_prompt: '青年' }, { id: 'c2', name: '林夏', image_prompt: '少女' }],
  props: [{ id: 'p1', name: '旧相机', image_prompt: '' }, { id: 'p2', name: '相机', image_prompt: '' }],
  shots: [
    { id: '1', scene_id: 's1', characters: ['c1', 'cx'], duration: 12,
      slices: [{ camera: '近景', action: '举起旧相机', line: '别动', speaker: 'c1' }, { stance: '门口', line: '嗯', speaker: 'zz' }] },
    { id: '2', scene_id: 's2', characters: [], props: ['p2'], slices: [] },
  ],
};

test('shot text: scene, known characters, numbered slices with the speaker named', () => {
  assert.equal(S.shotText(RESULT, RESULT.shots[0]),
    '{分镜 1}\n【场景】仓库\n【出镜角色】陈默\n【镜头 1】镜头：近景；动作：举起旧相机；台词：陈默：别动\n【镜头 2】站位：门口；台词：嗯');
  assert.equal(S.shotText(RESULT, RESULT.shots[1]), '{分镜 2}\n【场景】s2');
  assert.equal(S.readResult('{"shots":[]}').shots.length, 0);
  assert.equal(S.readResult('{"scenes":[]}'), null);
  assert.equal(S.readResult('不是 JSON'), null);
});

test('entity records: props from the shot or its slices, stale numbers dropped, rebuilt from the last storyboard', () => {
  // The longer name first; both occur in "举起旧相机".
  assert.deepEqual(S.shotPropIds(RESULT, RESULT.shots[0]), ['p1', 'p2']);
  assert.deepEqual(S.shotPropIds(RESULT, RESULT.shots[1]), ['p2']);
  const rec = S.entityRecord(RESULT, RESULT.shots[0], '{分镜 1}\nx', 5);
  assert.deepEqual(rec, { at: 5, shotId: '1', sceneId: 's1', characterIds: ['c1', 'cx'], propIds: ['p1', 'p2'], prompt: '{分镜 1}\nx' });

  let records = S.putRecord({}, 7, rec);
  assert.equal(S.findRecord(records, { id: 7, prompt: '{ 分镜 1}\n改过的' }, null, 9).record, rec, 'the shot id still holds');
  // Number 7 reused for unrelated content: the record goes and nothing is rebuilt.
  const reused = S.findRecord(records, { id: 7, prompt: '另一个任务' }, RESULT, 9);
  assert.deepEqual([reused.record, Object.keys(reused.records)], [null, []]);
  // A prompt naming a shot of the last storyboard gets a fresh record.
  const rebuilt = S.findRecord({}, { id: 3, prompt: '{分镜 2}\n...' }, RESULT, 9);
  assert.deepEqual([rebuilt.record.shotId, rebuilt.record.propIds, Object.keys(rebuilt.records)], ['2', ['p2'], ['3']]);

  // Past the cap the oldest go first.
  for (let i = 0; i < S.RECORDS_MAX + 5; i++) records = S.putRecord(records, 100 + i, { at: 10 + i });
  assert.equal(Object.keys(records).length, S.RECORDS_MAX);
  assert.deepEqual([records['7'], records['104']], [undefined, undefined]);
  assert.deepEqual(records['105'], { at: 15 });
});

test('batch headers: numbers kept, ranges and prefaces and separators dropped', () => {
  const text = '前言不进任何分镜\n{分镜 001-15秒}\n第一镜\n---\n  {分镜002}  \n\n第二镜\n------\n{ 分镜 003 - 30 秒 }\n第三镜\r\n{分镜 004}\n   \n{分镜 006}\n  \n{分镜 5 秒}\n不是标题';
  const shots = S.splitShots(text);
  // An empty shot is dropped; a line that only looks like a header is body text.
  assert.deepEqual(shots.map((s) => s.prompt), ['{分镜 001}\n\n第一镜', '{分镜 002}\n\n第二镜', '{分镜 003}\n\n第三镜',
    '{分镜 006}\n\n{分镜 5 秒}\n不是标题']);
  assert.deepEqual(S.splitShots('没有标题\n---'), []);
});

test('text-to-image list: kept images by kind and id, one free entry last, suffix once', () => {
  const old = [
    { kind: '人物', name: '陈默', entityId: 'c1', prompt: '旧', status: '已生成', assetPath: '/a/陈默.png', manual: false },
    { kind: '场景', name: '陈默', entityId: 'c1', prompt: '', status: '', assetPath: '/a/wrong.png', manual: false },
    { kind: '手动', name: '手动输入', entityId: '', prompt: '星空', status: '', assetPath: '', manual: true },
  ];
  const list = S.t2iFromResult(RESULT, old);
  assert.deepEqual(list.map((e) => [e.kind, e.name, e.assetPath]), [
    ['人物', '陈默', '/a/陈默.png'], ['人物', '林夏', ''], ['场景', '仓库', ''], ['场景', 's2', ''],
    ['道具', '旧相机', ''], ['道具', '相机', ''], ['手动', '手动输入', ''],
  ]);
  assert.equal(list[6].prompt, '星空');
  assert.equal(S.t2iSummary(list), '共 6 条 · 人物 2 · 场景 2 · 道具 2 · 手动 1');
  assert.deepEqual(S.t2iFromStore([{ kind: '人物', name: 'x' }, null]).map((e) => e.manual), [false, true]);

  const cases = [['少女，高清', '高清', '少女，高清'], ['少女', ' 高清 ', '少女，高清'], ['少女', '', '少女']];
  for (const [prompt, suffix, want] of cases) assert.equal(S.withSuffix(prompt, suffix), want);
});

test('filling images: by the record\'s entities first, by names in the prompt without one', () => {
  const list = [
    { kind: '场景', name: '仓库', entityId: 's1', assetPath: '/a/仓库.png' },
    { kind: '人物', name: '陈默', entityId: 'c1', assetPath: '/a/陈默.png' },
    { kind: '人物', name: '林夏', entityId: '', assetPath: '/a/林夏.png' },
    { kind: '人物', name: '无图', entityId: 'c2', assetPath: '' },
  ];
  const rec = { sceneId: 's1', characterIds: ['c1', 'c2'], propIds: [] };
  assert.deepEqual(S.candidatesFor({ prompt: 'x' }, rec, list, RESULT), ['/a/仓库.png', '/a/陈默.png', '/a/林夏.png']);
  assert.deepEqual(S.candidatesFor({ prompt: '林夏在笑' }, null, list, null), ['/a/林夏.png']);
  assert.deepEqual(S.shotEntityImages(RESULT, RESULT.shots[0], list), ['/a/仓库.png', '/a/陈默.png']);
});
