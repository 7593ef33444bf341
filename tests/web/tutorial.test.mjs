import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const s = require('../../frontend/dist/rules/tutorial_scene.js');

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} ≠ ${b}`);

test('fit: device pixels capped at 2, the scene at 0.94 of the box and centred', () => {
  const cases = [
    // [box w, box h, dpr, store w, store h, scale, offset x, offset y]
    [560, 420, 1, 560, 420, 0.94, 16.8, 12.6],
    [1120, 420, 2, 2240, 840, 0.94, 296.8, 12.6],
    [560, 840, 3, 1120, 1680, 0.94, 16.8, 222.6],
    [280, 210, 0, 280, 210, 0.47, 8.4, 6.3],
    [0, 0, 2, 1, 1, 0, 0, 0],
  ];
  for (const [w, h, dpr, sw, sh, scale, ox, oy] of cases) {
    const f = s.fit(w, h, dpr);
    const what = `${w}×${h}@${dpr}`;
    assert.deepEqual([f.width, f.height], [sw, sh], what);
    near(f.scale, scale, `${what} scale`);
    near(f.offsetX, ox, `${what} x`);
    near(f.offsetY, oy, `${what} y`);
  }
});

test('grid: rays drift by 0.012 per ms modulo one gap; lines sink by 0.00005 per ms', () => {
  const cases = [
    // [time, first ray foot, middle ray foot]
    [0, 300 - 10 * 56, 300],
    [1000, 300 - 560 + 12, 312],
    [56 / 0.012, 300 - 560, 300],
    [-1000, 300 - 560 + 44, 344],
  ];
  for (const [t, first, middle] of cases) {
    const feet = s.rayFeet(t);
    assert.equal(feet.length, 21);
    near(feet[0], first, `t=${t} first`);
    near(feet[10], middle, `t=${t} middle`);
    near(feet[1] - feet[0], 56, `t=${t} gap`);
  }
  const lines = s.lineYs(0);
  assert.equal(lines.length, 9);
  near(lines[0], 286, 'line 0 at the horizon');
  near(lines[3], 286 + Math.pow(3 / 9, 2.1) * 134, 'line 3');
  // After 1/9 of a loop (2222.2 ms) every line sits where the next one was.
  const later = s.lineYs(1 / 9 / 0.00005);
  for (let j = 0; j < 8; j++) near(later[j], lines[j + 1], `line ${j}`);
  near(s.scanY(0), 286, 'scan line starts at the horizon');
  near(s.scanY(1000), 286 + 30, 'scan line after 1 s');
  near(s.scanY(134 / 0.03), 286, 'scan line wraps');
});

test('link dots run along the curve half a loop apart and fade at its ends', () => {
  const cases = [
    // [time, phase, dot, position, opacity]
    [0, 0, 0, 0, 0.25],
    [0, 0, 1, 0.5, 0.8],
    [1000, 0.1, 0, 0.28, 0.25 + 0.55 * Math.sin(0.28 * Math.PI)],
    [5000, 0.2, 1, 0.6, 0.25 + 0.55 * Math.sin(0.6 * Math.PI)],
  ];
  for (const [t, phase, k, u, alpha] of cases) {
    const d = s.linkDot(t, phase, k);
    near(d.u, u, `t=${t} k=${k} position`);
    near(d.alpha, alpha, `t=${t} k=${k} opacity`);
  }
  const c = s.link(s.cardOrigin(0, 0, { x: 0, y: 0 }), s.cardOrigin(1, 0, { x: 0, y: 0 }), { x: 0, y: 0 });
  assert.deepEqual(s.bezierPoint(c, 0), c[0]);
  assert.deepEqual(s.bezierPoint(c, 1), c[3]);
});

test('particles, cards and the pointer stay inside their ranges', () => {
  let seed = 7;
  const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const ps = s.makeParticles(38, rand);
  assert.equal(ps.length, 38);
  for (const p of ps) {
    assert.ok(p.r >= 0.5 && p.r <= 1.8 && p.speed >= 0.008 && p.speed <= 0.03 && p.alpha >= 0.12 && p.alpha <= 0.5);
    for (const t of [0, 999, 1e6]) {
      const y = s.particleY(p, t);
      assert.ok(y >= 0 && y < 420, `y ${y}`);
    }
    const level = s.alphaLevel(p.alpha, 4);
    assert.ok(level >= 0 && level < 4 && Math.abs(s.levelAlpha(level, 4) - p.alpha) <= 0.38 / 4);
  }
  near(s.particleY({ y: 10, speed: 0.01 }, 2000), 410, 'rising particle wraps to the bottom');

  for (const t of [0, 1234, 99999]) {
    for (let i = 0; i < 3; i++) {
      const rest = s.cardOrigin(i, t, { x: 0, y: 0 });
      assert.equal(rest.x, s.CARDS[i].x);
      assert.ok(Math.abs(rest.y - s.CARDS[i].y) <= 4);
    }
  }

  const rect = { left: 100, top: 50, width: 200, height: 100 };
  const cases = [
    [200, 100, 0, 0], [100, 50, -1, -1], [300, 150, 1, 1], [0, 500, -1, 1], [250, 75, 0.5, -0.5],
  ];
  for (const [x, y, px, py] of cases) assert.deepEqual(s.pointerIn(x, y, rect), { x: px, y: py }, `${x},${y}`);
  assert.deepEqual(s.pointerIn(1, 1, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
});
