// The polling worker's loop, driven by a hand-run clock and a scripted fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const W = require('../../frontend/dist/poll-worker.js');

function clock() {
  let now = 0, seq = 0;
  const timers = new Map();
  return {
    setTimeout(fn, ms) { const id = ++seq; timers.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { timers.delete(id); },
    pending() { return timers.size; },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

function rig(answer) {
  const c = clock();
  const fetches = [], posts = [];
  const poller = W.createPoller({
    fetch: (url, init) => { fetches.push({ url, init }); return answer(url); },
    setTimeout: c.setTimeout, clearTimeout: c.clearTimeout,
    AbortController, post: (m) => posts.push(m),
  });
  return { c, fetches, posts, poller };
}

test('interval: at least 500 is taken and capped at 60000, anything else keeps the last one', () => {
  const cases = [[100, 2000], [499, 2000], [500, 500], [120000, 60000], ['3000', 2000], [NaN, 2000], [Infinity, 2000], [undefined, 2000], [7000, 7000]];
  for (const [wanted, expected] of cases) assert.equal(W.nextInterval(2000, wanted), expected, String(wanted));
});

test('a watch list is queried at once and then once per interval; an empty list stops', async () => {
  const ok = async () => ({ status: 200, text: async () => '{"status":"queued"}' });
  const { c, fetches, posts, poller } = rig(ok);
  poller.onMessage({ type: 'watch', items: [{ id: 1, task_id: 'a/b' }, { id: 2, task_id: 't2' }], intervalMs: 1000 });
  assert.deepEqual(fetches.map((f) => f.url), ['/v1/videos/a%2Fb', '/v1/videos/t2']);
  assert.deepEqual({ ...fetches[0].init, signal: undefined }, { credentials: 'same-origin', cache: 'no-store', signal: undefined });
  await settle();
  assert.deepEqual(posts, [{ type: 'result', id: 1, code: 200, text: '{"status":"queued"}' }, { type: 'result', id: 2, code: 200, text: '{"status":"queued"}' }]);

  c.advance(1000);
  assert.equal(fetches.length, 4);
  poller.onMessage({ type: 'watch', items: [{ id: 1, task_id: 'a/b' }], intervalMs: 100 });
  assert.equal(poller.state().interval, 1000, '100 keeps the interval');
  assert.equal(fetches.length, 5, 'a new list is asked at once');
  poller.onMessage({ type: 'other', items: [] });
  c.advance(1000);
  assert.equal(fetches.length, 6, 'one timer only, and other messages change nothing');

  poller.onMessage({ type: 'watch', items: [], intervalMs: 120000 });
  assert.equal(poller.state().interval, 60000);
  await settle();
  c.advance(600000);
  assert.equal(fetches.length, 6);
  assert.equal(c.pending(), 0);
  poller.onMessage({ type: 'watch', items: 'nonsense' });
  assert.equal(fetches.length, 6);
});

test('a request hanging past 15 seconds comes back as code 0; a failed one too', async () => {
  const { c, posts, poller } = rig((url) => (url.endsWith('hang') ? new Promise(() => {}) : Promise.reject(new Error('offline'))));
  poller.onMessage({ type: 'watch', items: [{ id: 3, task_id: 'hang' }, { id: 4, task_id: 'down' }], intervalMs: 60000 });
  await settle();
  assert.deepEqual(posts, [{ type: 'result', id: 4, code: 0, error: 'offline' }]);
  c.advance(14999);
  await settle();
  assert.equal(posts.length, 1);
  c.advance(1);
  await settle();
  assert.equal(posts.length, 2);
  assert.deepEqual([posts[1].id, posts[1].code, typeof posts[1].error], [3, 0, 'string']);
});
