// The page shell as written: what its script order and dialog texts promise the views.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';

const html = readFileSync(new URL('../../frontend/dist/index.html', import.meta.url), 'utf8');
const scripts = [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
const embedded = /kEmbeddedUIVersion = "([^"]+)"/.exec(
  readFileSync(new URL('../../src/app/ui_packs.h', import.meta.url), 'utf8'))[1];

test('the media player loads with the page, after the router and before the workbench, under the UI version', () => {
  const at = (name) => scripts.findIndex((s) => s.split('?')[0] === name);
  const player = at('./media-player.js');
  assert.ok(player >= 0, `no media player among ${scripts.join(', ')}`);
  assert.ok(at('./router.js') < player && player < at('./views/workbench.js'), scripts.join(', '));
  assert.equal(scripts[player], `./media-player.js?v=${embedded}`);
});

test('the parse confirmation dialog is titled as the storyboard asks', () => {
  assert.match(html, /<span id="sbConfirmTitle">确认解析参数<\/span>/);
});

// A page script a reader can hold whole: past 500 lines a file has taken on a second role.
test('the page loads the watchdog first, and every page script exists and stays under 500 lines', () => {
  assert.equal(scripts[0], './boot.js', 'the pack watchdog must be armed before anything else can fail');
  const dist = new URL('../../frontend/dist/', import.meta.url);
  for (const src of scripts.filter((s) => s.startsWith('./'))) {
    assert.ok(existsSync(new URL(src.slice(2).split('?')[0], dist)), src);
  }
  const own = readdirSync(dist, { recursive: true }).filter((f) => f.endsWith('.js') && !f.startsWith('vendor'));
  assert.ok(own.length > 30, own.join(' '));
  for (const rel of own) {
    const text = readFileSync(new URL(rel, dist), 'utf8');
    const lines = text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
    assert.ok(lines <= 500, `${rel}: ${lines} lines`);
  }
});
