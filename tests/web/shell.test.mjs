// The page shell as written: what its script order and dialog texts promise the views.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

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
