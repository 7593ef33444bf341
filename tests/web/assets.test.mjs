import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const A = require('../../frontend/dist/rules/assets.js');

const asset = (name, mtime = 0) => ({ name, path: `/lib/${name}`, type: A.kindOf(name), mtime });

test('matching: prompts rewritten into references, paths by type', () => {
  const lib = ['陈默.png', '陈默工位.png', '王桂兰_正脸.png', 'rain.mp4', 'theme.mp3'].map((n) => asset(n));
  const cases = [
    // The longer name first, the shorter one only outside it; a space ends each file name.
    ['陈默工位里陈默在打字', '@陈默工位.png 里@陈默.png 在打字', ['/lib/陈默工位.png', '/lib/陈默.png']],
    // Base-name prefix of a token: the rest becomes trailing text after a space.
    ['@陈默的台词', '@陈默.png 的台词', ['/lib/陈默.png']],
    // image_ tokens are the service's own and stay; bare names around them still match.
    ['@image_1 陈默', '@image_1 @陈默.png', ['/lib/陈默.png']],
    // A whole file name is already a reference.
    ['看 @陈默.png，然后', '看 @陈默.png，然后', ['/lib/陈默.png']],
    // Normalised names bridge punctuation inside one word, never across a strong separator.
    ['王桂兰 正脸特写', '@王桂兰_正脸.png特写', ['/lib/王桂兰_正脸.png']],
    ['王桂兰，正脸', '王桂兰，正脸', []],
    // An unknown token is left alone and shields its text.
    ['@陌生人陈', '@陌生人陈', []],
  ];
  for (const [prompt, want, images] of cases) {
    const m = A.matchPrompt(prompt, lib);
    assert.equal(m.prompt, want, prompt);
    assert.deepEqual(m.images, images, prompt);
  }
  const m = A.matchPrompt('雨夜 rain 配 theme', lib);
  assert.equal(m.prompt, '雨夜 @rain.mp4 配 @theme.mp3');
  assert.deepEqual([m.videos, m.audios], [['/lib/rain.mp4'], ['/lib/theme.mp3']]);
});

test('matching is idempotent', () => {
  const lib = ['陈默.png', '陈默工位.png', 'rain.mp4'].map((n) => asset(n));
  for (const p of ['陈默工位里陈默在打字', '@陈默的台词 rain', 'RAIN、陈默工位']) {
    const once = A.matchPrompt(p, lib);
    const twice = A.matchPrompt(once.prompt, lib);
    assert.equal(twice.prompt, once.prompt, p);
    assert.deepEqual(twice.images, once.images, p);
  }
});

test('slot filling keeps hand-placed entries and respects the caps', () => {
  const hand = ['h1', 'h2', 'h3', 'h4', 'h5'];
  const matched = Array.from({ length: 12 }, (_, i) => `m${i}`);
  const r = A.fillSlots({ images: hand.concat(['old']), videos: [], audios: [] },
    { images: [false, false, false, false, false, true] }, { images: matched, videos: ['v', 'v'], audios: [] });
  assert.deepEqual(r.draft.images, hand.concat(['m0', 'm1', 'm2', 'm3']));
  assert.deepEqual(r.auto.images, [false, false, false, false, false, true, true, true, true]);
  assert.deepEqual(r.draft.videos, ['v']);
  // Running it again with the same match changes nothing.
  const again = A.fillSlots(r.draft, r.auto, { images: matched, videos: ['v'], audios: [] });
  assert.deepEqual(again, r);
  // A path placed by hand and then matched by name is one reference, and so is one placed twice.
  const placed = A.fillSlots({ images: ['陈默.png', 'x.png', '陈默.png'], videos: [], audios: [] },
    { images: [false, false, false] }, { images: ['陈默.png', 'y.png'], videos: [], audios: [] });
  assert.deepEqual(placed.draft.images, ['陈默.png', 'x.png', 'y.png']);
  assert.deepEqual(placed.auto.images, [false, false, true]);
});

test('the "@" menu: query before the caret, prefix before containment, closed on a whole name', () => {
  assert.deepEqual(A.mentionQuery('画面 @陈'), { query: '陈', start: 3 });
  assert.deepEqual(A.mentionQuery('@'), { query: '', start: 0 });
  assert.equal(A.mentionQuery('@陈 默'), null);
  assert.equal(A.mentionQuery('@陈，'), null);
  const lib = ['老陈.png', '陈默.png', '陈默工位.png', 'x.mp3'].map((n) => asset(n));
  const names = (q) => A.mentionEntries(lib, q).map((a) => a.name);
  assert.deepEqual(names('陈'), ['陈默.png', '陈默工位.png', '老陈.png']);
  assert.deepEqual(names('陈默'), ['陈默.png', '陈默工位.png']);
  assert.equal(names('').length, 4);
  assert.equal(A.mentionOpens(A.mentionEntries(lib, '陈'), '陈'), true);
  assert.equal(A.mentionOpens(A.mentionEntries(lib, '陈默.png'), '陈默.png'), false);
  assert.equal(A.mentionOpens([], 'zz'), false);
});

test('grid order: newest first, ties by name, filtered by type', () => {
  const list = [asset('b.png', 5), asset('a.png', 5), { name: 'c.mp4', path: '/c', type: 'video', addedAt: 9 }, asset('d.png')];
  assert.deepEqual(A.visibleAssets(list, 'all').map((a) => a.name), ['c.mp4', 'a.png', 'b.png', 'd.png']);
  assert.deepEqual(A.visibleAssets(list, 'video').map((a) => a.name), ['c.mp4']);
  assert.deepEqual(['X.JPEG', 'a.webm', 'b.flac', 'c.txt', 'noext'].map(A.kindOf), ['image', 'video', 'audio', '', '']);
});

test('label lines pick pool images and mark the names', () => {
  const pool = ['陈默.png', '陈默工位.png', '王桂兰_正脸.png', '仓库.jpg', 'clip.mp4'].map((n) => asset(n));
  const cases = [
    ['- 人物：王桂兰, 助理小刘\n- 产品：无', '- 人物：@王桂兰_正脸.png, 助理小刘\n- 产品：无', ['王桂兰_正脸.png']],
    // The exact name wins over a longer one containing it.
    ['角色: 陈默、陈默工位\n陈默走进陈默工位', '角色: @陈默.png、@陈默工位.png\n陈默走进陈默工位', ['陈默.png', '陈默工位.png']],
    // With a block header only the block is read and rewritten.
    ['场景：仓库\n【出镜角色 - 物品 - 场景】：\n* 场景：@仓库\n【镜头】\n仓库里', '场景：仓库\n【出镜角色 - 物品 - 场景】：\n* 场景：@仓库.jpg\n【镜头】\n仓库里', ['仓库.jpg']],
    ['Location: none\nprop: x', 'Location: none\nprop: x', []],
    // A name inside a longer one is not marked again inside the longer one's mark.
    ['场景：陈默工位\n人物：陈默', '场景：@陈默工位.png\n人物：@陈默.png', ['陈默工位.png', '陈默.png']],
  ];
  for (const [prompt, want, names] of cases) {
    const r = A.extractLabelRefs(prompt, pool, true);
    assert.equal(r.prompt, want, prompt);
    assert.deepEqual(r.pairs.map((p) => p.name), names, prompt);
    assert.equal(r.images.length, names.length);
  }
  assert.deepEqual(A.extractLabelRefs('人物：陈默', pool, false), { prompt: '人物：陈默', images: [], pairs: [] });
  const many = Array.from({ length: 12 }, (_, i) => asset(`角色${String.fromCharCode(0x4e00 + i)}甲.png`));
  const line = '人物：' + many.map((a) => A.baseName(a.name)).join('、');
  assert.equal(A.extractLabelRefs(line, many, true).images.length, 9);
});
