// The boot and host scripts are classic page scripts; run them as such in a bare context whose
// global object plays `window`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const dist = new URL('../../frontend/dist/', import.meta.url);
const source = (name) => readFileSync(new URL(name, dist), 'utf8');

function page({ pathname = '/', app, runtime, hostWeb } = {}) {
  const errors = [];
  const ctx = {
    location: { pathname },
    console: { error: (...args) => errors.push(args.join(' ')), log() {} },
    Promise,
  };
  ctx.window = ctx;
  if (app) ctx.__velloranApp = app;
  if (runtime) ctx.__velloranRuntime = runtime;
  if (hostWeb) ctx.__hostWeb = hostWeb;
  vm.createContext(ctx);
  const run = (name) => vm.runInContext(source(name), ctx, { filename: name });
  return { ctx, errors, run };
}

function fakeRuntime() {
  const subs = new Map();
  return {
    subs,
    EventsOn(name, cb) {
      if (subs.has(name)) throw new Error(`second subscription to ${name}`);
      subs.set(name, cb);
    },
    Quit() {},
  };
}

test('boot: embedded unless served under /ui/<version>/', () => {
  const cases = [
    ['/', 'embedded', ''],
    ['/studio', 'embedded', ''],
    ['/ui/20261123-29/index.html', 'remote', '20261123-29'],
    ['/ui/20261123-29/', 'remote', '20261123-29'],
    ['/ui/20261123-29', 'embedded', ''],
    ['/ui//index.html', 'embedded', ''],
    ['/x/ui/1/index.html', 'embedded', ''],
  ];
  for (const [pathname, src, version] of cases) {
    const p = page({ pathname });
    p.run('boot.js');
    assert.equal(p.ctx.__UI_SOURCE__, src, pathname);
    assert.equal(p.ctx.__UI_VERSION__, version, pathname);
  }
});

test('selector: picks the host from what the page was given', () => {
  const web = { create: () => ({ app: { Web: () => 1 }, on() {}, caps: { kind: 'web' } }) };
  const cases = [
    // [binding, runtime, web host registered, expected kind]
    [true, true, false, 'desktop'],
    [true, true, true, 'desktop'],
    [true, false, true, 'web'],
    [false, true, true, 'web'],
    [false, false, true, 'web'],
    [true, false, false, 'none'],
    [false, false, false, 'none'],
  ];
  for (const [binding, runtime, withWeb, kind] of cases) {
    const p = page({
      app: binding ? { GetAppVersion: async () => '10.54' } : undefined,
      runtime: runtime ? fakeRuntime() : undefined,
      hostWeb: withWeb ? web : undefined,
    });
    p.run('host-desktop.js');
    p.run('host-selector.js');
    const label = `binding=${binding} runtime=${runtime} web=${withWeb}`;
    assert.equal(p.ctx.host.caps.kind, kind, label);
    assert.deepEqual(p.errors, kind === 'none' ? ['[host] 未找到可用的宿主实现'] : [], label);
    if (kind === 'none') {
      assert.deepEqual(Object.keys(p.ctx.host.app), [], label);
      assert.equal(p.ctx.host.caps.localFs, false, label);
      assert.equal(p.ctx.host.caps.events, 'none', label);
      p.ctx.host.on('tasks:changed', () => {}); // must not throw
    }
  }
});

test('desktop host: the window opens the editor, shows files and tells of tasks itself, serve mode leaves all to the page', () => {
  const cases = [
    [{ picker: 'native', notices: 'desktop' }, { editorWindow: true, revealFile: true, programNotices: true }],
    [{ picker: 'import', notices: 'page' }, { editorWindow: false, revealFile: false, programNotices: false }],
  ];
  for (const [rt, want] of cases) {
    const p = page({ app: { GetAppVersion() {} }, runtime: { ...fakeRuntime(), ...rt } });
    p.run('host-desktop.js');
    const { caps } = p.ctx.__hostDesktop.create();
    assert.deepEqual({ editorWindow: caps.editorWindow, revealFile: caps.revealFile, programNotices: caps.programNotices }, want, rt.picker);
  }
});

test('desktop host: methods copied unchanged, helpers shape their arguments', async () => {
  const calls = [];
  const binding = {
    GetAppVersion: async () => '10.54',
    StoryboardParse: async (...args) => (calls.push(['StoryboardParse', args]), 'sb'),
    GenerateImage: async (...args) => (calls.push(['GenerateImage', args]), 'img'),
    notAMethod: 42,
  };
  const runtime = fakeRuntime();
  const p = page({ app: binding, runtime });
  p.run('host-desktop.js');
  p.run('host-selector.js');
  const { app, caps } = p.ctx.host;

  assert.equal(app.GetAppVersion, binding.GetAppVersion);
  assert.equal(app.StoryboardParse, binding.StoryboardParse);
  assert.equal('notAMethod' in app, false);
  assert.deepEqual({ ...caps }, {
    kind: 'desktop', nativeDialog: true, localFs: true, diskDownload: true,
    credentialStore: true, quit: true, events: 'bridge-sse',
    servedByService: false, uiPacks: true, editorWindow: true, revealFile: true, programNotices: false,
  });

  assert.equal(await app.parseStoryboard({}), 'sb');
  await app.parseStoryboard({ script: 12, durationMode: 'fixed', quality: 'best' });
  await app.parseStoryboard({ script: null, durationMode: null });
  await app.generateImage({});
  await app.generateImage({ prompt: 7, dir: 'out', name: 'a', resolution: '2k' });
  // Arguments were built inside the page's realm; compare them as plain data.
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [
    ['StoryboardParse', ['', 'smart', 'cheap']],
    ['StoryboardParse', ['12', 'fixed', 'best']],
    ['StoryboardParse', ['', 'smart', 'cheap']],
    ['GenerateImage', [{ prompt: '', dir: '', name: '', resolution: '1k' }]],
    ['GenerateImage', [{ prompt: '7', dir: 'out', name: 'a', resolution: '2k' }]],
  ]);
});

test('desktop host: a method bound after start is still reached by the helpers', async () => {
  const binding = {};
  const p = page({ app: binding, runtime: fakeRuntime() });
  p.run('host-desktop.js');
  p.run('host-selector.js');
  await assert.rejects(p.ctx.host.app.generateImage({ prompt: 'x' }));
  binding.GenerateImage = async (o) => `made ${o.prompt}`;
  assert.equal(await p.ctx.host.app.generateImage({ prompt: 'x' }), 'made x');
});

test('events: several callbacks share one subscription and a throwing one spares the rest', () => {
  const runtime = fakeRuntime();
  const p = page({ app: {}, runtime });
  p.run('host-desktop.js');
  p.run('host-selector.js');
  const seen = [];
  p.ctx.host.on('app:log', (x) => seen.push(['a', x.text]));
  p.ctx.host.on('app:log', () => { throw new Error('boom'); });
  const off = p.ctx.host.on('app:log', (x) => seen.push(['c', x.text]));
  p.ctx.host.on('tasks:changed', (x) => seen.push(['t', x]));

  assert.deepEqual([...runtime.subs.keys()], ['app:log', 'tasks:changed']);
  runtime.subs.get('app:log')({ text: 'one' });
  off();
  runtime.subs.get('app:log')({ text: 'two' });
  runtime.subs.get('tasks:changed')(null);
  assert.deepEqual(seen, [['a', 'one'], ['c', 'one'], ['a', 'two'], ['t', null]]);
  assert.equal(p.errors.length, 2);
});
