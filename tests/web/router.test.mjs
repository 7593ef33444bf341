import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const router = require('../../frontend/dist/router.js');

function loc(address) {
  const u = new URL(address, 'http://127.0.0.1');
  return { pathname: u.pathname, search: u.search, hash: u.hash };
}

test('route: view shown and address replacement', () => {
  const cases = [
    // [address, desktop, view, replaced address (null: left alone)]
    ['/', true, 'studio', '/studio'],
    ['/', false, 'home', null],
    ['/index.html', false, 'home', null],
    ['/index.html', true, 'studio', '/studio'],
    ['/studio', true, 'studio', null],
    ['/console/', false, 'console', null],
    ['/tutorial', true, 'home', null],
    ['/unknown/', false, 'home', '/'],
    ['/unknown/', true, 'studio', '/studio'],
    ['/?view=docs', false, 'docs', '/docs'],
    ['/?view=%2Fconsole&x=1#top', false, 'console', '/console?x=1#top'],
    ['/studio?view=bogus', false, 'studio', null],
    ['/ui/20261123-29/index.html?view=%2Fconsole&x=1', false, 'console',
      '/ui/20261123-29/index.html?view=%2Fconsole'],
    ['/ui/20261123-29/index.html?x=1', false, 'home', null],
    ['/ui/20261123-29/', true, 'studio', '/ui/20261123-29/index.html?view=%2Fstudio'],
    ['/ui/20261123-29/index.html?view=%2F&x=1', false, 'home', '/ui/20261123-29/index.html?x=1'],
  ];
  for (const [address, desktop, view, replaced] of cases) {
    const plan = router.planRoute(loc(address), desktop);
    assert.equal(plan.view, view, `${address} (desktop=${desktop}) shows`);
    assert.equal(plan.replaceWith, replaced, `${address} (desktop=${desktop}) becomes`);
  }
});

test('route settles: the replaced address routes to itself without another replacement', () => {
  for (const address of ['/', '/unknown/', '/?view=docs', '/ui/v1/index.html?view=%2Fconsole&x=1', '/ui/v1/']) {
    for (const desktop of [false, true]) {
      const first = router.planRoute(loc(address), desktop);
      const again = router.planRoute(loc(first.replaceWith ?? address), desktop);
      assert.equal(again.view, first.view, `${address} (desktop=${desktop})`);
      // Under a prefix the view stays in the query, so replacing it with itself is expected.
      const settled = again.replaceWith === null || again.replaceWith === (first.replaceWith ?? address);
      assert.ok(settled, `${address} (desktop=${desktop}) keeps moving: ${again.replaceWith}`);
    }
  }
});

test('navigate: pushes only when the address changes', () => {
  const cases = [
    // [link, current address, desktop, view, pushed address (null: none)]
    ['/studio?x=1#y', '/studio', true, 'studio', null],
    ['/studio', '/studio/', false, 'studio', null],
    ['/console', '/studio', true, 'console', '/console'],
    ['/', '/studio', true, 'studio', null],
    ['/', '/studio', false, 'home', '/'],
    ['/nowhere', '/docs', false, 'home', '/'],
    ['/docs', '/ui/v7/index.html', false, 'docs', '/ui/v7/index.html?view=%2Fdocs'],
    ['/', '/ui/v7/index.html?view=%2Fdocs', false, 'home', '/ui/v7/index.html'],
    ['/docs', '/ui/v7/index.html?view=%2Fdocs', false, 'docs', null],
  ];
  for (const [link, address, desktop, view, pushed] of cases) {
    const plan = router.planNavigate(link, loc(address), desktop);
    assert.equal(plan.view, view, `${link} from ${address}`);
    assert.equal(plan.pushTarget, pushed, `${link} from ${address}`);
  }
});

test('clicks: only a plain primary click on an absolute in-app link is taken over', () => {
  const plain = { button: 0, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false };
  const cases = [
    [plain, '/studio', true],
    [{ ...plain, ctrlKey: true }, '/studio', false],
    [{ ...plain, metaKey: true }, '/studio', false],
    [{ ...plain, shiftKey: true }, '/studio', false],
    [{ ...plain, altKey: true }, '/studio', false],
    [{ ...plain, button: 1 }, '/studio', false],
    [{ ...plain, button: 2 }, '/studio', false],
    [{ ...plain, defaultPrevented: true }, '/studio', false],
    [plain, 'https://example.invalid/studio', false],
    [plain, 'studio', false],
    [plain, '#top', false],
    [plain, null, false],
  ];
  for (const [ev, href, expected] of cases) {
    assert.equal(router.shouldIntercept(ev, href), expected, `${JSON.stringify(ev)} on ${href}`);
  }
});

test('prefix and link targets', () => {
  assert.equal(router.prefixOf('/ui/20261123-29/index.html'), '/ui/20261123-29');
  assert.equal(router.prefixOf('/ui/'), '');
  assert.equal(router.prefixOf('/studio'), '');
  assert.equal(router.currentPath('/ui/v1'), '/');
  assert.equal(router.currentPath('/ui/v1/index.html'), '/');
  assert.equal(router.currentPath('/ui/v1/console'), '/console');
  assert.equal(router.linkTarget('/docs', ''), '/docs');
  assert.equal(router.linkTarget('/', '/ui/v1'), '/ui/v1/index.html');
  assert.equal(router.linkTarget('/docs', '/ui/v1'), '/ui/v1/index.html?view=%2Fdocs');
});

test('navigate: a browser refusing history still shows the view', () => {
  const blocks = ['home', 'studio', 'console', 'docs'].map((v) => ({ hidden: false, getAttribute: () => v }));
  const doc = {
    readyState: 'loading',
    addEventListener() {},
    querySelectorAll: (sel) => (sel === '[data-view]' ? blocks : []),
    getElementById: () => null,
    body: { setAttribute() {} },
  };
  const win = {
    document: doc,
    location: loc('/studio'),
    history: { pushState() { throw new Error('SecurityError'); }, replaceState() {} },
    addEventListener() {},
    dispatchEvent() {},
    CustomEvent: class { constructor(type, init) { this.type = type; this.detail = init.detail; } },
    scrollTo() {},
  };
  router.install(win);
  assert.equal(win.appNav.navigate('/console'), 'console');
  assert.equal(win.__appView, 'console');
  assert.deepEqual(blocks.filter((b) => !b.hidden).map((b) => b.getAttribute()), ['console']);
});
