// Shared pieces of the browser tests: a Chromium launcher and a stand-in for the local server
// that serves the pages with a fake bridge, so the pages can be tested without the program.
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const DIST = fileURLToPath(new URL('../../frontend/dist/', import.meta.url));
const CONTRACT = createRequire(import.meta.url)('../../frontend/dist/rules/contract.js').contract;

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser with its own throwaway profile. close() never throws, so it can sit in finally.
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const profile = await mkdtemp(join(tmpdir(), 'velloran-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 800 },
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true }).catch(() => {});
    },
  };
}

// The bridge runtime opens its event stream on first subscription; an event sent before the
// stream is open is lost, so tests wait for it before causing one. Counted from the page's side
// so it works against any server.
export async function trackEventStreams(context) {
  await context.addInitScript(() => {
    const Native = window.EventSource;
    if (!Native) return;
    window.__testOpenStreams = 0;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('open', () => { window.__testOpenStreams += 1; }, { once: true });
      }
    };
  });
}

export function waitForEventStream(page, timeout = 10_000) {
  return page.waitForFunction(() => window.__testOpenStreams > 0, null, { timeout })
    .catch((err) => { throw new Error(`the page's event stream never opened: ${err.message}`); });
}

// Waits for a locator to reach `state`; fails naming `what` with the first line of the cause.
export async function waitForLocator(locator, what, state = 'visible', timeout = 20_000) {
  await locator.waitFor({ state, timeout }).catch((err) => {
    throw new Error(`${what}: ${err.message.split('\n')[0]}`);
  });
}

// Text of an element once it equals `expected`; fails with what was there instead.
export async function waitForText(page, selector, expected, timeout = 10_000) {
  try {
    await page.waitForFunction(
      ([sel, want]) => document.querySelector(sel)?.textContent.trim() === want,
      [selector, expected], { timeout });
  } catch {
    const got = await page.locator(selector).first().textContent().catch(() => '(missing)');
    throw new Error(`${selector}: wanted ${JSON.stringify(expected)}, found ${JSON.stringify(got)}`);
  }
}

// Gets past the desktop boot screen: waits until it has gone by itself or ended on a failed check
// (a program without its service says so and leaves the choice to the user), then skips it.
export async function passBootScreen(page, timeout = 15_000) {
  await page.waitForFunction(() => {
    const layer = document.getElementById('vlBoot');
    return !layer || document.getElementById('vlBootSkip')?.textContent === '先跳过，用现有界面';
  }, null, { timeout });
  if (await page.locator('#vlBoot').count()) await page.click('#vlBootSkip');
  await page.waitForFunction(() => !document.getElementById('vlBoot'), null, { timeout });
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function fakeRuntimeSource(methods, picker) {
  return `(function () {
  'use strict';
  function call(name, args) {
    return fetch('/__bridge/call/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args)
    }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (body) {
      if (Object.prototype.hasOwnProperty.call(body, 'error')) throw new Error(body.error);
      return body.result;
    });
  }
  var app = {};
  ${JSON.stringify(methods)}.forEach(function (m) {
    app[m] = function () { return call(m, Array.prototype.slice.call(arguments)); };
  });
  var stream = null;
  var subs = {};
  function EventsOn(name, cb) {
    if (!stream) stream = new EventSource('/__bridge/events');
    if (!subs[name]) {
      subs[name] = [];
      stream.addEventListener(name, function (e) {
        var data = JSON.parse(e.data);
        subs[name].forEach(function (f) { f(data); });
      });
    }
    subs[name].push(cb);
  }
  window.__velloranApp = app;
  var runtime = { EventsOn: EventsOn, Quit: function () { return call('Quit', []); } };
  // Serve mode's way of picking files: each file's bytes to the import route, in order.
  if (${JSON.stringify(!!picker)}) {
    runtime.picker = 'import';
    runtime.importFiles = function (files) {
      var out = [];
      return files.reduce(function (prev, f) {
        return prev.then(function () {
          return fetch('/__import?name=' + encodeURIComponent(f.name), { method: 'POST', body: f })
            .then(function (r) {
              if (!r.ok) return r.text().then(function (t) { throw new Error(t || 'HTTP ' + r.status); });
              return r.json();
            })
            .then(function (item) { out.push(item); });
        });
      }, Promise.resolve()).then(function () { return out; });
    };
  }
  // As the real runtime: the window's program tells the desktop itself, a browser page does.
  runtime.notices = ${JSON.stringify(picker ? 'page' : 'desktop')};
  window.__velloranRuntime = runtime;
})();
`;
}

// Serves frontend/dist at the root and under /ui/<version>/. With `desktop`, also the bridge:
// session cookie, runtime.js, method calls and the event stream, backed by an in-memory list.
// Without it, runtime.js is a 404 as when a browser gets the pages from the service.
// With `picker`, the runtime picks files the serve-mode way (a file input and the import route).
// `methods` adds bound methods or replaces the stand-in's own.
export async function startFakeServer({ desktop = true, token = 'test-token', picker = false, methods: extra = {} } = {}) {
  const state = {
    version: '10.54',
    auth: { authed: false, account: '', balance: 0 },
    tasks: [],
    nextId: 1,
    calls: [],
    models: { models: [], options: null, image: null },
    password: 'demo-pass-123',
    imports: [],
  };
  const streams = new Set();
  const cookie = `velloran_session=${token}-cookie`;

  function emit(name, data) {
    const frame = `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of streams) res.write(frame);
  }

  const methods = {
    GetAppVersion: () => state.version,
    AuthState: () => state.auth,
    GetTasks: () => state.tasks,
    // Sent whole each time: the page's keeping up with changes is the program's tests' business.
    GetTaskChanges: () => ({ version: 0, whole: true, tasks: state.tasks }),
    CreateTask: (req) => {
      if (!req || typeof req.prompt !== 'string' || !req.prompt.trim()) throw new Error('请填写提示词');
      const task = {
        id: state.nextId++, prompt: req.prompt, images: req.images, videos: req.videos,
        audios: req.audios, aspect_ratio: req.aspectRatio, resolution: req.resolution,
        duration: req.duration, model: req.model, status: '待提交', progress: 0, task_id: '',
        video_path: '', error_msg: '', error_code: '', errorMsg: '', readonly: false,
        downloaded: 0, downloadTotal: 0, downloadSpeed: 0,
      };
      state.tasks.unshift(task);
      setImmediate(() => emit('tasks:changed', null));
      return task.id;
    },
    UpdateTaskPrompt: (id, prompt) => {
      const task = state.tasks.find((x) => x.id === id);
      if (task) task.prompt = prompt;
      return null;
    },
    GetModels: () => state.models,
    GetSettings: () => ({ downloadDir: '/videos', assetDir: '', autoMatch: true }),
    TryAutoLogin: () => ({ ok: false, msg: '无本地保存的账号密码', account: '', balance: 0 }),
    Login: (account, password) => {
      if (password !== state.password) return { ok: false, msg: '用户名或密码错误', account: '', balance: 0 };
      state.auth = { authed: true, account, balance: 10 };
      return { ok: true, msg: '登录成功', account, balance: 10 };
    },
    GetAssetPreview: () => '',
    Quit: () => null,
  };
  // A test or benchmark may add methods or answer one differently.
  Object.assign(methods, extra);
  // The stand-in answers only what the program offers: a method it invents would let a page test
  // pass against a call the program refuses.
  const unknown = Object.keys(methods).filter((name) => !Object.hasOwn(CONTRACT.methods, name));
  if (unknown.length) throw new Error(`the stand-in offers methods the contract does not name: ${unknown.join(', ')}`);

  async function serveFile(res, rel) {
    const file = normalize(join(DIST, rel));
    if (!file.startsWith(DIST.endsWith(sep) ? DIST : DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
  }

  async function handleBridge(req, res, url) {
    if ((req.headers.cookie || '').split(/;\s*/).indexOf(cookie) < 0) {
      res.writeHead(403).end();
      return;
    }
    if (url.pathname === '/__bridge/runtime.js') {
      res.writeHead(200, { 'Content-Type': TYPES['.js'] });
      res.end(fakeRuntimeSource(Object.keys(methods), picker));
      return;
    }
    if (url.pathname === '/__bridge/events') {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream',
        'Cache-Control': 'no-cache',
        Connection: 'keep-alive',
      });
      res.write(': open\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    const m = /^\/__bridge\/call\/([A-Za-z0-9_]+)$/.exec(url.pathname);
    if (m && req.method === 'POST' && Object.hasOwn(methods, m[1])) {
      let reply;
      try {
        const args = JSON.parse((await readBody(req)) || '[]');
        state.calls.push([m[1], args]);
        reply = { result: await methods[m[1]](...args) };
      } catch (err) {
        reply = { error: err.message };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
      return;
    }
    res.writeHead(404).end();
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (desktop && url.pathname === '/__session') {
      if (url.searchParams.get('token') !== token) {
        res.writeHead(403).end();
        return;
      }
      res.writeHead(302, { 'Set-Cookie': `${cookie}; Path=/; HttpOnly; SameSite=Strict`, Location: '/' });
      res.end();
      return;
    }
    if (desktop && picker && url.pathname === '/__import' && req.method === 'POST') {
      readBody(req).then((body) => {
        const name = url.searchParams.get('name') || '';
        state.imports.push({ name, bytes: Buffer.byteLength(body) });
        const ext = name.split('.').pop().toLowerCase();
        const type = ['png', 'jpg', 'jpeg', 'gif', 'webp'].includes(ext) ? 'image' : ['mp4', 'mov', 'webm'].includes(ext) ? 'video' : 'audio';
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ path: `/assets/imported/${name}`, name, type }));
      }, () => res.destroy());
      return;
    }
    if (url.pathname.startsWith('/__bridge/')) {
      if (!desktop) res.writeHead(404).end();
      else handleBridge(req, res, url).catch(() => res.destroy());
      return;
    }
    // Every view path is the shell page; files keep their own names, also under /ui/<version>/.
    const rel = url.pathname.replace(/^\/ui\/[^/]+/, '') || '/';
    if (/\.[a-z0-9]+$/i.test(rel)) serveFile(res, rel.slice(1));
    else serveFile(res, 'index.html');
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    sessionUrl: `${origin}/__session?token=${encodeURIComponent(token)}`,
    state,
    emit,
    close() {
      for (const res of streams) res.end();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
