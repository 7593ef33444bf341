// The boot script: what the boot screen shows and how it ends, which error events count as a failed
// pack start, and the pack watchdog wired to a stand-in window with a clock the test moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const boot = require('../../frontend/dist/boot.js');
const screen = require('../../frontend/dist/boot-screen.js');

test('boot screen: status line and bar while the check runs', () => {
  const cases = [
    // [status, text, percent]
    [{ phase: 'downloading', received: 3, total: 12 }, '正在下载新界面 3/12…', 25],
    [{ phase: 'downloading', received: 0, total: 25 }, '正在下载新界面 0/25…', 0],
    [{ phase: 'downloading', received: 2, total: 3 }, '正在下载新界面 2/3…', 67],
    [{ phase: 'downloading', received: 0, total: 0 }, '正在下载新界面…', 8],
    [{ phase: 'downloading' }, '正在下载新界面…', 8],
    [{ phase: 'checking', received: 3, total: 12 }, '正在检查界面更新…', 4],
    [{ phase: '' }, '正在检查界面更新…', 4],
    [null, '正在检查界面更新…', 4],
  ];
  for (const [status, text, percent] of cases) {
    assert.deepEqual(screen.bootRender(status), { text, percent, color: '#6c8cff' }, JSON.stringify(status));
  }
});

test('boot screen: how a finished check ends it', () => {
  const embeddedPage = { source: 'embedded', version: '' };
  const packPage = { source: 'remote', version: '20261201-1' };
  const done = (o) => ({ done: true, phase: 'done', embedded: '20261123-24', version: '', error: '', ...o });
  const cases = [
    // [what, status, page, kind, text]
    ['a new pack while the built-in pages run', done({ version: '20261201-1' }), embeddedPage,
      'open', '正在打开新界面 20261201-1…'],
    ['the running pack is the one to use', done({ version: '20261201-1' }), packPage, 'fade', '正在打开界面…'],
    ['no pack while the built-in pages run', done({}), embeddedPage, 'fade', '正在打开界面…'],
    ['no pack any more while a pack runs', done({}), packPage, 'open', '正在打开新界面 20261123-24…'],
    ['a newer pack while an older one runs', done({ version: '20261202-1' }), packPage,
      'open', '正在打开新界面 20261202-1…'],
    ['a failed check', done({ error: '界面更新失败，使用本地界面' }), embeddedPage,
      'error', '新界面加载失败：界面更新失败，使用本地界面'],
    ['a failed check names a version too', done({ version: '20261201-1', error: '更新超时，使用本地界面' }), embeddedPage,
      'error', '新界面加载失败：更新超时，使用本地界面'],
    ['no answer, built-in pages', null, embeddedPage, 'fade', '正在打开界面…'],
    ['no answer, a pack', undefined, packPage, 'fade', '正在打开界面…'],
  ];
  for (const [what, status, page, kind, text] of cases) {
    const end = screen.bootFinish(status, page);
    assert.equal(end.kind, kind, what);
    assert.equal(end.text, text, what);
    assert.equal(end.percent, 100, what);
    assert.equal(end.color, kind === 'error' ? '#ff9800' : '#6c8cff', what);
  }
});

test('boot screen: once per session, never in safe mode', () => {
  const cases = [
    // [query, "vl_boot_opened", shown]
    ['', null, true],
    ['?view=%2Fconsole', null, true],
    ['?safe=1', null, false],
    ['?x=2&safe=1', null, false],
    ['?safe=0', null, true],
    ['?unsafe=1', null, true],
    ['', '1', false],
    ['', '0', true],
  ];
  for (const [query, opened, shown] of cases) assert.equal(boot.bootWanted(query, opened), shown, `${query} ${opened}`);
});

test('which error events mean a failed start', () => {
  const script = { tagName: 'SCRIPT', src: 'http://127.0.0.1:5/ui/v1/views/workbench.js' };
  const sheet = { tagName: 'LINK', rel: 'stylesheet', href: 'http://127.0.0.1:5/ui/v1/style.css' };
  const icon = { tagName: 'LINK', rel: 'icon', href: 'data:,' };
  const img = { tagName: 'IMG', src: 'x.png' };
  const cases = [
    [{ target: script }, 'resource failed: http://127.0.0.1:5/ui/v1/views/workbench.js'],
    [{ target: sheet }, 'resource failed: http://127.0.0.1:5/ui/v1/style.css'],
    [{ target: { tagName: 'link', rel: 'alternate stylesheet', href: 'a.css' } }, 'resource failed: a.css'],
    [{ target: {}, message: 'Uncaught TypeError: x is not a function' }, 'script error: Uncaught TypeError: x is not a function'],
    [{ target: icon }, null],
    [{ target: img }, null],
    [{ target: {}, message: '' }, null],
    [null, null],
  ];
  for (const [ev, reason] of cases) assert.equal(boot.failureReason(ev), reason, JSON.stringify(ev));
});

// A window with just what the boot script touches and a clock that only the test moves.
function fakeWindow({ pathname = '/', search = '', host, storage = {}, brokenStorage = false } = {}) {
  let now = 0;
  let seq = 0;
  let timers = [];
  const listeners = [];
  const win = {
    replaced: [],
    stopped: 0,
    rollbacks: [],
    location: { pathname, search, replace: (a) => win.replaced.push(a) },
    document: { readyState: 'complete', addEventListener() {} },
    stop() { win.stopped += 1; },
    addEventListener(type, fn, capture) { listeners.push({ type, fn, capture }); },
    removeEventListener(type, fn) {
      const i = listeners.findIndex((l) => l.type === type && l.fn === fn);
      if (i >= 0) listeners.splice(i, 1);
    },
    setTimeout(fn, ms) { timers.push({ at: now + ms, fn, id: ++seq }); return seq; },
    clearTimeout(id) { timers = timers.filter((t) => t.id !== id); },
    fire(ev) { for (const l of listeners.filter((x) => x.type === 'error')) l.fn(ev); },
    watching: () => listeners.some((l) => l.type === 'error' && l.capture === true),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await new Promise((r) => setImmediate(r));
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        if (!timers.length || timers[0].at > end) break;
        const t = timers.shift();
        now = t.at;
        t.fn();
      }
      now = end;
      await new Promise((r) => setImmediate(r));
    },
  };
  win.sessionStorage = brokenStorage
    ? { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } }
    : { getItem: (k) => (k in storage ? storage[k] : null), setItem: (k, v) => { storage[k] = String(v); } };
  // The boot screen has its own tests; here it has been shown already in this session.
  if (!brokenStorage && !(boot.OPENED_KEY in storage)) storage[boot.OPENED_KEY] = '1';
  if (host !== undefined) win.host = host;
  return win;
}

function desktopHost(rollback) {
  const app = {};
  if (rollback !== undefined) app.UIRollback = rollback;
  return { app, caps: { kind: 'desktop', uiPacks: true }, on() {} };
}

const PACK = '/ui/20261201-1/index.html';
const FAILED = `${boot.FAILED_KEY_PREFIX}20261201-1`;

test('watchdog: a failed start rolls back once, to whatever the backend answers', async () => {
  const script = { tagName: 'SCRIPT', src: 'http://x/ui/20261201-1/views/composer.js' };
  const cases = [
    // [what, UIRollback, how it fails, reason, address]
    ['not ready, rolled back', async () => true, null, boot.NOT_READY_REASON, '/'],
    ['not ready, nothing to roll back to', async () => false, null, boot.NOT_READY_REASON, '/?safe=1'],
    ['a script error, call rejected', async () => { throw new Error('down'); }, { target: {}, message: 'boom' }, 'script error: boom', '/?safe=1'],
    ['a missing script, no promise back', () => true, { target: script }, `resource failed: ${script.src}`, '/?safe=1'],
    ['an old backend without the operation', undefined, { target: {}, message: 'boom' }, null, '/?safe=1'],
    ['the call throws', () => { throw new Error('x'); }, { target: {}, message: 'boom' }, 'script error: boom', '/?safe=1'],
  ];
  for (const [what, impl, ev, reason, address] of cases) {
    const storage = {};
    const reasons = [];
    const host = desktopHost(impl && ((r) => { reasons.push(r); return impl(r); }));
    const win = fakeWindow({ pathname: PACK, host, storage });
    boot.install(win);
    assert.equal(win.__UI_SOURCE__, 'remote', what);
    if (ev) {
      win.fire(ev);
      win.fire({ target: {}, message: 'a second error' });
    }
    await win.advance(boot.TIMING.readyCheckMs - 1);
    if (!ev) assert.deepEqual(win.replaced, [], `${what}: failed before 10 s`);
    await win.advance(boot.TIMING.readyCheckMs);
    assert.deepEqual(reasons, reason === null ? [] : [reason], what);
    assert.deepEqual(win.replaced, [address], what);
    assert.equal(storage[FAILED], '1', what);
  }
});

test('watchdog: a page that got ready is not rolled back by a later error', async () => {
  const reasons = [];
  const win = fakeWindow({ pathname: PACK, host: desktopHost(async (r) => { reasons.push(r); return true; }) });
  boot.install(win);
  await win.advance(1500);
  win.__UIReady = true;
  assert.equal(win.__UIReady, true);
  assert.equal(win.watching(), false, 'still listening for errors after the page was ready');
  win.fire({ target: {}, message: 'ResizeObserver loop completed with undelivered notifications' });
  win.fire({ target: { tagName: 'SCRIPT', src: 'http://x/media-player.js' } });
  await win.advance(2 * boot.TIMING.readyCheckMs);
  assert.deepEqual(reasons, []);
  assert.deepEqual(win.replaced, []);
});

test('watchdog: stays out where there is nothing to roll back', async () => {
  const cases = [
    // [what, window options]
    ['built-in pages with a script error', { pathname: '/studio', host: desktopHost(async () => true) }],
    ['a pack address in a browser served by the service', { pathname: PACK, host: { app: {}, caps: { kind: 'none' }, on() {} } }],
  ];
  for (const [what, opts] of cases) {
    const storage = {};
    const win = fakeWindow({ ...opts, storage });
    let called = 0;
    if (win.host.app.UIRollback) win.host.app.UIRollback = async () => { called += 1; return true; };
    boot.install(win);
    win.fire({ target: {}, message: 'boom' });
    win.fire({ target: { tagName: 'SCRIPT', src: 'http://x/__bridge/runtime.js' } });
    await win.advance(2 * boot.TIMING.readyCheckMs);
    assert.equal(called, 0, what);
    assert.deepEqual(win.replaced, [], what);
    assert.equal(storage[FAILED], undefined, what);
  }
});

test('watchdog: a failure before the host exists waits for it', async () => {
  const reasons = [];
  const win = fakeWindow({ pathname: PACK });
  boot.install(win);
  win.fire({ target: {}, message: 'Uncaught Error: pack script failed at load' });
  await win.advance(3 * boot.TIMING.hostCheckMs);
  win.host = desktopHost(async (r) => { reasons.push(r); return true; });
  await win.advance(boot.TIMING.hostCheckMs);
  assert.deepEqual(reasons, ['script error: Uncaught Error: pack script failed at load']);
  assert.deepEqual(win.replaced, ['/']);

  // No host at all within the wait: safe mode.
  const lone = fakeWindow({ pathname: PACK });
  boot.install(lone);
  lone.fire({ target: {}, message: 'boom' });
  await lone.advance(boot.TIMING.hostChecks * boot.TIMING.hostCheckMs);
  assert.deepEqual(lone.replaced, ['/?safe=1']);
});

test('watchdog: a pack that failed in this session is not run again', async () => {
  const reasons = [];
  const win = fakeWindow({ pathname: PACK, host: desktopHost(async (r) => { reasons.push(r); return true; }), storage: { [FAILED]: '1' } });
  boot.install(win);
  assert.deepEqual(win.replaced, ['/?safe=1']);
  assert.equal(win.stopped, 1, 'the rest of the pack was left to run');
  assert.equal(win.watching(), false);
  await win.advance(2 * boot.TIMING.readyCheckMs);
  assert.deepEqual(reasons, []);
  assert.deepEqual(win.replaced, ['/?safe=1']);

  // Another version is not held against.
  const other = fakeWindow({ pathname: '/ui/20261202-1/index.html', host: desktopHost(async () => true), storage: { [FAILED]: '1' } });
  boot.install(other);
  assert.deepEqual(other.replaced, []);
});

test('watchdog: storage that refuses every access changes nothing but the memory', async () => {
  const win = fakeWindow({ pathname: PACK, host: desktopHost(async () => false), brokenStorage: true });
  boot.install(win);
  win.fire({ target: {}, message: 'boom' });
  await win.advance(boot.TIMING.hostCheckMs);
  assert.deepEqual(win.replaced, ['/?safe=1']);
});
