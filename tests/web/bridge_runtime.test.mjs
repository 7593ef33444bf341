// The bridge runtime as a page script over a fake server: ordinary answers, and answers given
// later, which arrive whichever way the page learns of them (at once, by the event, or when the
// event stream opens again after missing it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../frontend/dist/bridge-runtime.js', import.meta.url), 'utf8');

// A page with the runtime loaded; `server(path, args, page)` answers each POST with {status, body}
// or throws `page.unreachable()` (fetch's own network error) to stand for an unreachable program.
function load(server, names = ['Quick', 'Slow']) {
  const streams = [];
  const posts = [];
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.handlers = {};
      streams.push(this);
    }
    addEventListener(name, fn) {
      (this.handlers[name] ||= []).push(fn);
    }
    emit(name, data) {
      for (const fn of this.handlers[name] || []) fn(data === undefined ? {} : { data: JSON.stringify(data) });
    }
  }
  const ctx = {
    console,
    Promise,
    EventSource: FakeEventSource,
    fetch: async (path, init) => {
      const args = JSON.parse(init.body);
      posts.push(path);
      const { status, body } = await server(path, args, page);
      return { ok: status >= 200 && status < 300, status, json: async () => body };
    },
    __velloranBridge: { names, picker: 'native' },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(source, ctx, { filename: 'bridge-runtime.js' });
  const PageTypeError = vm.runInContext('TypeError', ctx);
  const page = { app: ctx.__velloranApp, runtime: ctx.__velloranRuntime, streams, posts,
    unreachable: () => new PageTypeError('Failed to fetch') };
  return page;
}

const settle = () => new Promise((r) => setImmediate(r));

test('ordinary calls answer their result or reject with the error text', async () => {
  const page = load(async (path, args) => {
    if (path === '/__bridge/call/Quick') return { status: 200, body: args[0] === 'bad' ? { error: '不行' } : { result: args } };
    return { status: 404, body: { error: 'unknown method' } };
  });
  assert.deepEqual(await page.app.Quick(1, 'a'), [1, 'a']);
  await assert.rejects(page.app.Quick('bad'), /不行/);
  assert.equal(page.runtime.picker, 'native');
  assert.equal(page.runtime.notices, 'desktop');
});

test('an answer given later arrives at once, on its event, or when the stream opens again', async () => {
  const answers = new Map(); // ticket → body once ready
  let next = 0;
  let unreachable = false;
  const page = load(async (path, args, self) => {
    if (unreachable) throw self.unreachable();
    if (path === '/__bridge/call/Slow') return { status: 200, body: { later: `t${++next}` } };
    const ticket = path.split('/').pop();
    if (!ticket.startsWith('t')) return { status: 404, body: { error: 'no such call' } };
    return { status: 200, body: answers.get(ticket) || { pending: true } };
  });
  const stream = page.streams[0];
  assert.equal(stream.url, '/__bridge/events');

  // Ready before the page asks: the first ask gets it.
  answers.set('t1', { result: 'one' });
  assert.equal(await page.app.Slow(), 'one');

  // Ready later: the event names the ticket.
  const two = page.app.Slow();
  await settle();
  answers.set('t2', { result: 'two' });
  stream.emit('bridge:reply', { ticket: 't2' });
  assert.equal(await two, 'two');

  // The event was missed while the program could not be reached: the reopened stream asks again.
  const three = page.app.Slow();
  await settle();
  unreachable = true;
  stream.emit('error');
  stream.emit('bridge:reply', { ticket: 't3' });
  await settle();
  answers.set('t3', { error: '出错了' });
  unreachable = false;
  stream.emit('open');
  await assert.rejects(three, /出错了/);

  // Another page's ticket is none of this page's business.
  const before = page.posts.length;
  stream.emit('bridge:reply', { ticket: 't99' });
  await settle();
  assert.equal(page.posts.length, before);
});
