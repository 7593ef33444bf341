// Geometry of the tutorial's animated illustration, apart from any canvas so node can check it.
// Everything is in the scene's own units (a 560 × 420 area) and scene time in milliseconds; the
// view script only scales, strokes and fills what these functions place.
(function (root) {
  'use strict';

  var W = 560;
  var H = 420;
  var HORIZON = 286;
  var GRID_H = H - HORIZON;
  var VANISH_X = 300;
  var RAYS = 21;
  var RAY_GAP = 56;
  var LINES = 9;
  var FIT = 0.94;
  var MAX_DPR = 2;

  var CARDS = [
    { title: '剧本', sub: '一段故事', color: '#6c8cff', x: 30, y: 214, phase: 0 },
    { title: '分镜', sub: '一条条镜头', color: '#4dd0e1', x: 196, y: 128, phase: 2.1 },
    { title: '成片', sub: '可以下载', color: '#4ec9a0', x: 376, y: 44, phase: 4.2 }
  ];
  var CARD_W = 150;
  var CARD_H = 88;
  var CARD_RADIUS = 12;

  function mod(a, n) {
    return ((a % n) + n) % n;
  }

  function clamp(v, lo, hi) {
    return v < lo ? lo : v > hi ? hi : v;
  }

  // Backing-store size and the transform that puts the scene in the middle of a css box.
  // A box of zero size (the view is hidden) gives a one-pixel store so drawing stays harmless.
  function fit(boxW, boxH, devicePixelRatio) {
    var dpr = Math.min(devicePixelRatio > 0 ? devicePixelRatio : 1, MAX_DPR);
    var w = Math.max(0, boxW || 0);
    var h = Math.max(0, boxH || 0);
    var scale = Math.min(w / W, h / H) * FIT;
    return {
      dpr: dpr,
      width: Math.max(1, Math.round(w * dpr)),
      height: Math.max(1, Math.round(h * dpr)),
      scale: scale,
      offsetX: (w - W * scale) / 2,
      offsetY: (h - H * scale) / 2
    };
  }

  // Where each ray meets the bottom edge. The fan drifts sideways and wraps by one gap, so it
  // looks endless while the vanishing point stays put (parallax moves only the point).
  // out: an array to fill, so the frame loop allocates nothing.
  function rayFeet(time, out) {
    var drift = mod(0.012 * time, RAY_GAP);
    out = out || new Array(RAYS);
    for (var i = 0; i < RAYS; i++) out[i] = VANISH_X + (i - (RAYS - 1) / 2) * RAY_GAP + drift;
    return out;
  }

  // Horizontal lines crowd towards the horizon (power 2.1) as on a floor seen in perspective.
  function lineYs(time, out) {
    out = out || new Array(LINES);
    for (var j = 0; j < LINES; j++) {
      var f = mod(j / LINES + 0.00005 * time, 1);
      out[j] = HORIZON + Math.pow(f, 2.1) * GRID_H;
    }
    return out;
  }

  function scanY(time) {
    return HORIZON + mod(0.03 * time, GRID_H);
  }

  // rand: a function giving [0, 1), so a test can pass a fixed sequence.
  function makeParticles(count, rand) {
    var out = [];
    for (var i = 0; i < count; i++) {
      out.push({
        x: rand() * W,
        y: rand() * H,
        r: 0.5 + rand() * 1.3,
        speed: 0.008 + rand() * 0.022,
        alpha: 0.12 + rand() * 0.38
      });
    }
    return out;
  }

  // Particles rise and come back in at the bottom.
  function particleY(p, time) {
    return mod(p.y - p.speed * time, H);
  }

  // Opacity levels for drawing particles in a few fills instead of one per particle; each level
  // stays inside the particles' own range.
  function alphaLevel(alpha, levels) {
    var t = clamp((alpha - 0.12) / 0.38, 0, 1);
    return Math.min(levels - 1, Math.floor(t * levels));
  }

  function levelAlpha(level, levels) {
    return 0.12 + ((level + 0.5) / levels) * 0.38;
  }

  function cardFloat(time, phase) {
    return 4 * Math.sin(0.0012 * time + phase);
  }

  // Nearer things move more: the first card is the nearest.
  function cardOrigin(index, time, pointer) {
    var c = CARDS[index];
    var depth = 1 - index * 0.3;
    return {
      x: c.x + pointer.x * 10 * depth,
      y: c.y + cardFloat(time, c.phase) + pointer.y * 6 * depth
    };
  }

  // The curve leaves one card at the middle of its right edge and bends up into the middle of the
  // next card's bottom edge (the next card sits higher and further right); the pointer nudges
  // the handles.
  function link(from, to, pointer) {
    var p0 = { x: from.x + CARD_W, y: from.y + CARD_H / 2 };
    var p3 = { x: to.x + CARD_W / 2, y: to.y + CARD_H };
    return [
      p0,
      { x: p0.x + 62 + pointer.x * 14, y: p0.y + pointer.y * 12 },
      { x: p3.x - pointer.x * 8, y: p3.y + 44 + pointer.y * 14 },
      p3
    ];
  }

  function bezierPoint(c, u) {
    var v = 1 - u;
    var a = v * v * v;
    var b = 3 * v * v * u;
    var d = 3 * v * u * u;
    var e = u * u * u;
    return {
      x: a * c[0].x + b * c[1].x + d * c[2].x + e * c[3].x,
      y: a * c[0].y + b * c[1].y + d * c[2].y + e * c[3].y
    };
  }

  // Two dots per link, half a loop apart; they fade in and out at the curve's ends.
  function linkDot(time, phase, k) {
    var u = mod(0.00018 * time + phase + k * 0.5, 1);
    return { u: u, alpha: 0.25 + 0.55 * Math.sin(u * Math.PI) };
  }

  function blink(time, phase) {
    return 0.35 + 0.65 * (0.5 + 0.5 * Math.sin(0.004 * time + phase * 1.7));
  }

  // Pointer position over a box as −1…1 on both axes (0 in the middle), clamped at the edges.
  function pointerIn(clientX, clientY, rect) {
    if (!rect || !(rect.width > 0) || !(rect.height > 0)) return { x: 0, y: 0 };
    return {
      x: clamp(((clientX - rect.left) / rect.width) * 2 - 1, -1, 1),
      y: clamp(((clientY - rect.top) / rect.height) * 2 - 1, -1, 1)
    };
  }

  // Only sideways: the horizon stays where the background layer drew its glow.
  function vanishingX(pointer) {
    return VANISH_X + pointer.x * 26;
  }

  var api = {
    W: W, H: H, HORIZON: HORIZON, GRID_H: GRID_H, VANISH_X: VANISH_X, RAYS: RAYS, RAY_GAP: RAY_GAP,
    LINES: LINES, FIT: FIT, MAX_DPR: MAX_DPR, CARDS: CARDS, CARD_W: CARD_W, CARD_H: CARD_H,
    CARD_RADIUS: CARD_RADIUS,
    fit: fit, rayFeet: rayFeet, lineYs: lineYs, scanY: scanY, makeParticles: makeParticles,
    particleY: particleY, alphaLevel: alphaLevel, levelAlpha: levelAlpha, cardFloat: cardFloat,
    cardOrigin: cardOrigin, link: link, bezierPoint: bezierPoint, linkDot: linkDot, blink: blink,
    pointerIn: pointerIn, vanishingX: vanishingX
  };
  root.VlTutorialScene = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
