// The gallery's rules: which videos it shows and in what order, the task "再来一条" makes, and
// where the arrow keys go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const G = require('../../frontend/dist/rules/gallery.js');
const DONE = '已下载';

const tasks = [
  { id: 1, status: DONE, video_path: '/v/1.mp4', prompt: 'Orange cat by the SEA', model: 'a' },
  { id: 7, status: DONE, video_path: '/v/7.mp4', prompt: '海边的橘猫 跳舞', model: 'b' },
  { id: 3, status: DONE, video_path: '', prompt: 'no file yet', model: 'a' },
  { id: 4, status: '已完成', video_path: '/v/4.mp4', prompt: 'not downloaded', model: 'a' },
  { id: 5, status: DONE, video_path: '/v/5.mp4', prompt: 'cat at night', model: 'a' },
];

test('gallery: downloaded videos only, newest first, every prompt word and the model must match', () => {
  const cases = [
    [{}, [7, 5, 1]],
    [{ text: 'cat' }, [5, 1]],
    [{ text: '  sea   CAT ' }, [1]],
    [{ text: '橘猫 跳舞' }, [7]],
    [{ text: 'cat', model: 'b' }, []],
    [{ model: 'a' }, [5, 1]],
    [{ text: 'no file' }, []],
  ];
  for (const [filter, ids] of cases) {
    assert.deepEqual(G.results(tasks, filter, DONE).map((t) => t.id), ids, JSON.stringify(filter));
  }
  assert.deepEqual(G.results(null, {}, DONE), []);
  assert.deepEqual(G.modelsOf(tasks, DONE), ['a', 'b']);
});

test('gallery: "再来一条" asks for a draft with the same prompt, references and options', () => {
  const t = {
    id: 9, prompt: '雨夜', images: ['/a.png', ''], videos: ['/b.mp4'], audios: undefined,
    model: 'vl-orin-2', aspect_ratio: '16:9', resolution: '720p', duration: 10, status: DONE, task_id: 'x',
  };
  assert.deepEqual(G.againRequest(t), {
    prompt: '雨夜', images: ['/a.png'], videos: ['/b.mp4'], audios: [],
    model: 'vl-orin-2', aspectRatio: '16:9', resolution: '720p', duration: '10',
  });
});

test('gallery: arrow keys move by one card or one row and stop at the ends', () => {
  const cases = [
    [0, 'ArrowRight', 1], [0, 'ArrowLeft', 0], [2, 'ArrowDown', 6], [8, 'ArrowDown', 9],
    [5, 'ArrowUp', 1], [1, 'ArrowUp', 0], [4, 'Home', 0], [4, 'End', 9], [4, 'Enter', -1],
  ];
  for (const [at, key, want] of cases) assert.equal(G.moveFocus(at, key, 10, 4), want, `${at} ${key}`);
});
