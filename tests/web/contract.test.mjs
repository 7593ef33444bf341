// The contract against what the pages really do: the two hosts offer what it says, the views call
// and listen to nothing it does not name, and the browser host's events carry its fields. (The
// program's side is compared in the program's own tests.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const { contract, offeredBy } = require('../../frontend/dist/rules/contract.js');
const dist = fileURLToPath(new URL('../../frontend/dist/', import.meta.url));
const read = (rel) => readFileSync(join(dist, rel), 'utf8');
const sorted = (list) => [...new Set(list)].sort();

function pageFiles(dir = '') {
  const out = [];
  for (const e of readdirSync(join(dist, dir), { withFileTypes: true })) {
    const rel = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) {
      if (e.name !== 'vendor') out.push(...pageFiles(rel));
    } else if (e.name.endsWith('.js')) {
      out.push(rel);
    }
  }
  return out;
}

test('the record between the markers is strict JSON and is the contract', () => {
  const text = read('rules/contract.js');
  const json = text.slice(text.indexOf('/* contract:begin */') + 20, text.indexOf('/* contract:end */'));
  assert.deepEqual(JSON.parse(json), contract);
  for (const [name, m] of Object.entries(contract.methods)) {
    assert.ok(Array.isArray(m.args) && typeof m.result === 'string', name);
    assert.ok(m.web === true || (typeof m.web === 'string' && m.web.length > 0), `${name}: web is true or a reason`);
  }
  for (const [name, e] of Object.entries(contract.events)) {
    assert.ok(['program', 'bridge', 'page'].includes(e.channel), name);
    if (e.webFields) assert.equal(typeof e.web, 'string', `${name}: a difference carries its reason`);
  }
});

test('the desktop host offers every method, its helpers and the capability flags', () => {
  const binding = Object.fromEntries(offeredBy('desktop').map((name) => [name, () => name]));
  const ctx = { __velloranApp: binding, __velloranRuntime: { EventsOn() {} } };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(read('host-desktop.js'), ctx);
  const host = ctx.__hostDesktop.create();
  assert.deepEqual(sorted(Object.keys(host.app)), sorted([...offeredBy('desktop'), ...Object.keys(contract.helpers)]));
  assert.deepEqual(sorted(Object.keys(host.caps)), sorted(Object.keys(contract.caps)));
});

// The browser host as a page builds it: its rules, its parts and its factory, in a bare context
// whose network never answers and whose timers never fire.
function browserHost() {
  const ctx = {
    console, URL, AbortController, FormData, Promise,
    setTimeout: () => 0, clearTimeout() {}, setInterval: () => 0, clearInterval() {},
    fetch: () => new Promise(() => {}),
    Worker: function Worker() { throw new Error('no workers here'); },
    document: { baseURI: 'http://service.invalid/', addEventListener() {} },
    addEventListener() {},
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  const order = [...read('index.html').matchAll(/<script src="\.\/((?:rules\/(?:tasks|console|web_host)|host-web\/[a-z]+|host-web)\.js)"/g)].map((m) => m[1]);
  assert.ok(order.includes('host-web.js') && order.length > 3, order.join(' '));
  for (const rel of order) vm.runInContext(read(rel), ctx, { filename: rel });
  return ctx.__hostWeb.create();
}
const webHostFiles = () => ['host-web.js', ...pageFiles('host-web')];

test('the browser host offers exactly the methods marked for it, the helpers and the flags', () => {
  const host = browserHost();
  const keys = Object.keys(host.app);
  assert.deepEqual(sorted(keys.filter((k) => /^[A-Z]/.test(k))), sorted(offeredBy('web')));
  assert.deepEqual(sorted(keys.filter((k) => /^[a-z]/.test(k))), sorted(Object.keys(contract.helpers)));
  assert.deepEqual(sorted(Object.keys(host.caps)), sorted(Object.keys(contract.caps)));
  // Its events: named by the contract, offered to a browser, with the fields it gives there.
  for (const rel of webHostFiles()) {
    for (const m of read(rel).matchAll(/\bemit\('([^']+)',\s*(\{[^}]*\}|null)\)/g)) {
      const e = contract.events[m[1]];
      assert.ok(e && e.channel === 'program', `${rel} emits ${m[1]}`);
      assert.ok(!e.web || e.webFields, `${rel} emits ${m[1]}, which the contract keeps from browsers`);
      const fields = m[2] === 'null' ? [] : [...m[2].matchAll(/([A-Za-z]+):/g)].map((f) => f[1]);
      assert.deepEqual(sorted(fields), sorted(e.webFields || e.fields), m[1]);
    }
  }
});

test('the views call and listen to nothing the contract does not name, and fetch nothing themselves', () => {
  const hosts = new Set([...webHostFiles(), 'host-desktop.js', 'bridge-runtime.js', 'rules/contract.js']);
  for (const rel of pageFiles()) {
    if (hosts.has(rel)) continue;
    const text = read(rel);
    if (rel.startsWith('views/')) assert.doesNotMatch(text, /\bfetch\(/, `${rel} reaches the network itself`);
    for (const m of text.matchAll(/\b(?:call|callMethod)\('([A-Za-z]+)'|\b(?:app|a)\.([A-Z][A-Za-z]+)\b/g)) {
      const name = m[1] || m[2];
      assert.ok(Object.hasOwn(contract.methods, name), `${rel} calls ${name}`);
    }
    for (const m of text.matchAll(/\b(?:on|EventsOn)\('([^']+)'/g)) {
      const e = contract.events[m[1]];
      assert.ok(e && e.channel === 'program', `${rel} listens to ${m[1]}`);
    }
    for (const m of text.matchAll(/(?:CustomEvent|addEventListener)\('([a-z]+:[a-z]+)'/g)) {
      const e = contract.events[m[1]];
      assert.ok(e && e.channel === 'page', `${rel} uses the page event ${m[1]}`);
    }
  }
});

test('views reach each other only through the workbench wiring and named events', () => {
  // The modules views publish; the workbench wires them together, and a view reads none of them.
  const views = pageFiles().filter((rel) => rel.startsWith('views/'));
  const published = new Set();
  for (const rel of views) {
    for (const m of read(rel).matchAll(/window\.([A-Za-z]+) = /g)) published.add(m[1]);
  }
  published.delete('logLine'); // the log's one function, written to by every view
  for (const rel of views) {
    if (rel === 'views/workbench.js') continue;
    const text = read(rel);
    for (const name of published) {
      const own = new RegExp(`window\\.${name} = `).test(text);
      assert.ok(own || !new RegExp(`window\\.${name}\\b`).test(text), `${rel} reaches ${name}`);
    }
  }
});
