// The tutorial view: its animated illustration and its in-page jumps.
//
// The illustration costs a frame's work every display frame, so it runs only while the tutorial
// is the view on screen: "app:view" starts it (its clock from 0) and any other view stops it with
// no frame requested at all. Everything that does not move is drawn once per size into offscreen
// layers (background with its glow, each card with its shadow, the glow of a dot); a frame is a
// few image copies, two strokes and a handful of fills. Placement comes from the scene rules.
(function () {
  'use strict';

  var S = window.VlTutorialScene;
  var view = document.querySelector('[data-view="home"]');
  var canvas = document.getElementById('tutCanvas');
  if (!S || !view) return;

  var motion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  function reduced() {
    return !!(motion && motion.matches);
  }

  // ---- In-page jumps --------------------------------------------------------------------------
  // "#step" links scroll the view's own scroller and leave the address alone: under /ui/<version>/
  // the address carries the view in its query, and a fragment change would only add history
  // entries that the router then treats as navigations.
  view.addEventListener('click', function (ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest('a[href^="#"]') : null;
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
    var target = document.getElementById(a.getAttribute('href').slice(1));
    if (!target || !view.contains(target)) return;
    ev.preventDefault();
    target.scrollIntoView({ behavior: reduced() ? 'auto' : 'smooth', block: 'start' });
    // The keyboard continues from the step, not from the link.
    target.focus({ preventScroll: true });
  });

  // The table of contents marks the step being read.
  var tocLinks = view.querySelectorAll('.tut-toc a[href^="#"]');
  if (window.IntersectionObserver && tocLinks.length) {
    var spy = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (!e.isIntersecting) return;
        var href = '#' + e.target.id;
        for (var i = 0; i < tocLinks.length; i++) {
          var on = tocLinks[i].getAttribute('href') === href;
          tocLinks[i].classList.toggle('is-current', on);
          if (on) tocLinks[i].setAttribute('aria-current', 'step');
          else tocLinks[i].removeAttribute('aria-current');
        }
      });
    }, { root: view.closest('.views'), rootMargin: '-20% 0px -70% 0px' });
    view.querySelectorAll('.tut-step[id]').forEach(function (el) { spy.observe(el); });
  }

  // ---- Illustration ---------------------------------------------------------------------------
  if (!canvas || !canvas.getContext) return;
  // Opaque and low-latency: a canvas that changes every frame otherwise has Chromium hand its new
  // picture over in the page's main-thread commit each frame, which measured as most of the
  // illustration's cost; the low-latency path presents it without that. Engines that do not know
  // the option ignore it.
  var ctx = canvas.getContext('2d', { alpha: false, desynchronized: true }) || canvas.getContext('2d');
  if (!ctx) return;

  var TAU = Math.PI * 2;
  var LEVELS = 4;
  var DOT_R = 10;
  var CARD_MARGIN = 26;
  var particles = S.makeParticles(38, Math.random);
  var byLevel = [];
  var levelFill = [];
  for (var lv = 0; lv < LEVELS; lv++) {
    byLevel.push([]);
    levelFill.push('rgba(200, 212, 255, ' + S.levelAlpha(lv, LEVELS).toFixed(3) + ')');
  }
  particles.forEach(function (p) { byLevel[S.alphaLevel(p.alpha, LEVELS)].push(p); });

  // Gradients live in scene units, so they survive any resize.
  var gridStroke = ctx.createLinearGradient(0, S.HORIZON, 0, S.H);
  gridStroke.addColorStop(0, 'rgba(108, 140, 255, 0)');
  gridStroke.addColorStop(0.3, 'rgba(108, 140, 255, 0.16)');
  gridStroke.addColorStop(1, 'rgba(108, 140, 255, 0.42)');
  var scanFill = ctx.createLinearGradient(0, -14, 0, 14);
  scanFill.addColorStop(0, 'rgba(108, 140, 255, 0)');
  scanFill.addColorStop(0.5, 'rgba(140, 165, 255, 0.28)');
  scanFill.addColorStop(1, 'rgba(108, 140, 255, 0)');

  var feet = new Array(S.RAYS);
  var lines = new Array(S.LINES);
  var origins = [{ x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: 0 }];
  var layout = null;
  var layers = null;
  var sizeDirty = true;
  var pointerGoal = { x: 0, y: 0 };
  var pointer = { x: 0, y: 0 };

  var showing = false;
  var raf = 0;
  var clockStart = -1;
  var stats = { running: false, starts: 0, frames: 0, time: 0, stills: 0 };

  function offscreen(w, h) {
    var c = document.createElement('canvas');
    c.width = Math.max(1, Math.ceil(w));
    c.height = Math.max(1, Math.ceil(h));
    return c;
  }

  function roundRectPath(g, x, y, w, h, r) {
    g.beginPath();
    g.moveTo(x + r, y);
    g.arcTo(x + w, y, x + w, y + h, r);
    g.arcTo(x + w, y + h, x, y + h, r);
    g.arcTo(x, y + h, x, y, r);
    g.arcTo(x, y, x + w, y, r);
    g.closePath();
  }

  function buildBackground(f, boxW, boxH) {
    var c = offscreen(f.width, f.height);
    var g = c.getContext('2d');
    g.scale(f.dpr, f.dpr);
    var sky = g.createLinearGradient(0, 0, 0, boxH);
    sky.addColorStop(0, '#101016');
    sky.addColorStop(1, '#0b0b10');
    g.fillStyle = sky;
    g.fillRect(0, 0, boxW, boxH);
    var gx = boxW * 0.72;
    var gy = boxH * 0.22;
    var glow = g.createRadialGradient(gx, gy, 0, gx, gy, Math.max(boxW, boxH) * 0.62);
    glow.addColorStop(0, 'rgba(108, 140, 255, 0.2)');
    glow.addColorStop(1, 'rgba(108, 140, 255, 0)');
    g.fillStyle = glow;
    g.fillRect(0, 0, boxW, boxH);
    // The horizon's glow does not move; drawn here once in scene units.
    g.setTransform(f.scale * f.dpr, 0, 0, f.scale * f.dpr, f.offsetX * f.dpr, f.offsetY * f.dpr);
    var band = g.createLinearGradient(0, S.HORIZON - 18, 0, S.HORIZON + 18);
    band.addColorStop(0, 'rgba(108, 140, 255, 0)');
    band.addColorStop(0.5, 'rgba(108, 140, 255, 0.16)');
    band.addColorStop(1, 'rgba(108, 140, 255, 0)');
    g.fillStyle = band;
    var left = -f.offsetX / f.scale;
    var width = boxW / f.scale;
    g.fillRect(left, S.HORIZON - 18, width, 36);
    g.fillStyle = 'rgba(150, 172, 255, 0.45)';
    g.fillRect(left, S.HORIZON - 0.5, width, 1);
    return c;
  }

  function buildCard(card, k) {
    var m = CARD_MARGIN;
    var c = offscreen((S.CARD_W + 2 * m) * k, (S.CARD_H + 2 * m) * k);
    var g = c.getContext('2d');
    g.setTransform(k, 0, 0, k, m * k, m * k);
    var w = S.CARD_W;
    var h = S.CARD_H;
    g.shadowColor = 'rgba(0, 0, 0, 0.55)';
    g.shadowBlur = 22 * k;
    g.shadowOffsetY = 8 * k;
    var body = g.createLinearGradient(0, 0, 0, h);
    body.addColorStop(0, '#272730');
    body.addColorStop(1, '#1c1c22');
    roundRectPath(g, 0, 0, w, h, S.CARD_RADIUS);
    g.fillStyle = body;
    g.fill();
    g.shadowColor = 'transparent';
    g.shadowBlur = 0;
    g.shadowOffsetY = 0;
    g.lineWidth = 1;
    g.strokeStyle = 'rgba(255, 255, 255, 0.09)';
    g.stroke();
    // A hint of the card's colour along its top edge.
    var rim = g.createLinearGradient(0, 0, w, 0);
    rim.addColorStop(0, card.color);
    rim.addColorStop(1, 'rgba(255, 255, 255, 0)');
    g.save();
    roundRectPath(g, 0, 0, w, h, S.CARD_RADIUS);
    g.clip();
    g.globalAlpha = 0.55;
    g.fillStyle = rim;
    g.fillRect(0, 0, w, 1.5);
    g.restore();
    g.fillStyle = card.color;
    roundRectPath(g, 14, 14, 34, 5, 2.5);
    g.fill();
    g.textBaseline = 'alphabetic';
    g.fillStyle = '#e8e8ee';
    g.font = '700 15px "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif';
    g.fillText(card.title, 14, 42);
    var tw = g.measureText(card.title).width;
    g.fillStyle = '#9a9aa8';
    g.font = '11px "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif';
    g.fillText(card.sub, 14 + tw + 8, 41);
    g.fillStyle = 'rgba(255, 255, 255, 0.09)';
    roundRectPath(g, 14, 56, w - 40, 5, 2.5);
    g.fill();
    roundRectPath(g, 14, 68, w - 78, 5, 2.5);
    g.fill();
    return c;
  }

  function buildDot(k) {
    var size = 2 * DOT_R * k;
    var c = offscreen(size, size);
    var g = c.getContext('2d');
    var r = size / 2;
    var glow = g.createRadialGradient(r, r, 0, r, r, r);
    glow.addColorStop(0, 'rgba(255, 255, 255, 1)');
    glow.addColorStop(0.18, 'rgba(214, 224, 255, 0.95)');
    glow.addColorStop(0.45, 'rgba(108, 140, 255, 0.35)');
    glow.addColorStop(1, 'rgba(108, 140, 255, 0)');
    g.fillStyle = glow;
    g.fillRect(0, 0, size, size);
    return c;
  }

  // Measures the canvas box only when an observer said it changed: reading it each frame could
  // force a layout in the middle of someone else's work.
  function ensureSize() {
    if (!sizeDirty) return !!layout;
    var w = canvas.clientWidth;
    var h = canvas.clientHeight;
    if (!w || !h) return false;
    sizeDirty = false;
    var f = S.fit(w, h, window.devicePixelRatio || 1);
    if (layout && layout.width === f.width && layout.height === f.height && layout.boxW === w && layout.boxH === h) return true;
    f.boxW = w;
    f.boxH = h;
    canvas.width = f.width;
    canvas.height = f.height;
    var k = f.scale * f.dpr;
    layers = {
      bg: buildBackground(f, w, h),
      cards: S.CARDS.map(function (card) { return buildCard(card, k); }),
      dot: buildDot(k)
    };
    layout = f;
    return true;
  }

  function drawGrid(time, vx) {
    var f = layout;
    var left = -f.offsetX / f.scale;
    var right = (f.boxW - f.offsetX) / f.scale;
    var bottom = (f.boxH - f.offsetY) / f.scale;
    var stretch = (bottom - S.HORIZON) / S.GRID_H;
    S.rayFeet(time, feet);
    S.lineYs(time, lines);
    ctx.beginPath();
    for (var i = 0; i < feet.length; i++) {
      ctx.moveTo(vx, S.HORIZON);
      ctx.lineTo(vx + (feet[i] - vx) * stretch, bottom);
    }
    for (var j = 0; j < lines.length; j++) {
      ctx.moveTo(left, lines[j]);
      ctx.lineTo(right, lines[j]);
    }
    ctx.lineWidth = 1 / f.scale;
    ctx.strokeStyle = gridStroke;
    ctx.stroke();

    var y = S.scanY(time);
    var fade = 1 - (y - S.HORIZON) / S.GRID_H;
    ctx.globalAlpha = 0.35 + 0.65 * fade;
    ctx.translate(0, y);
    ctx.fillStyle = scanFill;
    ctx.fillRect(left, -14, right - left, 28);
    ctx.fillStyle = 'rgba(190, 205, 255, 0.55)';
    ctx.fillRect(left, -0.5, right - left, 1);
    ctx.translate(0, -y);
    ctx.globalAlpha = 1;
  }

  function drawParticles(time) {
    for (var l = 0; l < LEVELS; l++) {
      var list = byLevel[l];
      if (!list.length) continue;
      ctx.beginPath();
      for (var i = 0; i < list.length; i++) {
        var p = list[i];
        var y = S.particleY(p, time);
        ctx.moveTo(p.x + p.r, y);
        ctx.arc(p.x, y, p.r, 0, TAU);
      }
      ctx.fillStyle = levelFill[l];
      ctx.fill();
    }
  }

  function drawLinks(time) {
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = 'rgba(150, 170, 255, 0.28)';
    for (var n = 0; n < 2; n++) {
      var c = S.link(origins[n], origins[n + 1], pointer);
      ctx.beginPath();
      ctx.moveTo(c[0].x, c[0].y);
      ctx.bezierCurveTo(c[1].x, c[1].y, c[2].x, c[2].y, c[3].x, c[3].y);
      ctx.stroke();
      for (var k = 0; k < 2; k++) {
        var d = S.linkDot(time, n * 0.27, k);
        var pt = S.bezierPoint(c, d.u);
        ctx.globalAlpha = d.alpha;
        ctx.drawImage(layers.dot, pt.x - DOT_R, pt.y - DOT_R, 2 * DOT_R, 2 * DOT_R);
      }
    }
    ctx.globalAlpha = 1;
  }

  function drawCards(time) {
    var m = CARD_MARGIN;
    for (var i = 0; i < S.CARDS.length; i++) {
      var o = origins[i];
      ctx.drawImage(layers.cards[i], o.x - m, o.y - m, S.CARD_W + 2 * m, S.CARD_H + 2 * m);
    }
    for (var j = 0; j < S.CARDS.length; j++) {
      var q = origins[j];
      ctx.globalAlpha = S.blink(time, S.CARDS[j].phase);
      ctx.fillStyle = S.CARDS[j].color;
      ctx.beginPath();
      ctx.arc(q.x + S.CARD_W - 18, q.y + 17, 3.5, 0, TAU);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
  }

  function draw(time) {
    if (!ensureSize()) return false;
    var f = layout;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(layers.bg, 0, 0);
    var k = f.scale * f.dpr;
    ctx.setTransform(k, 0, 0, k, f.offsetX * f.dpr, f.offsetY * f.dpr);
    for (var i = 0; i < origins.length; i++) {
      var o = S.cardOrigin(i, time, pointer);
      origins[i].x = o.x;
      origins[i].y = o.y;
    }
    drawGrid(time, S.vanishingX(pointer));
    drawParticles(time);
    drawLinks(time);
    drawCards(time);
    return true;
  }

  function frame(ts) {
    raf = 0;
    if (!showing || reduced()) return;
    if (clockStart < 0) clockStart = ts;
    var time = ts - clockStart;
    // The pointer's shift eases in instead of jumping.
    pointer.x += (pointerGoal.x - pointer.x) * 0.08;
    pointer.y += (pointerGoal.y - pointer.y) * 0.08;
    draw(time);
    stats.frames++;
    stats.time = time;
    raf = window.requestAnimationFrame(frame);
  }

  function stopLoop() {
    if (raf) window.cancelAnimationFrame(raf);
    raf = 0;
    stats.running = false;
  }

  function drawStill() {
    pointer.x = pointer.y = pointerGoal.x = pointerGoal.y = 0;
    if (draw(0)) stats.stills++;
  }

  // Showing the view while the loop already runs (the tutorial link clicked on the tutorial)
  // keeps its clock; only a start from a stop begins at 0.
  function start() {
    showing = true;
    if (reduced()) {
      stopLoop();
      drawStill();
      return;
    }
    if (raf) return;
    clockStart = -1;
    stats.frames = 0;
    stats.starts++;
    stats.running = true;
    raf = window.requestAnimationFrame(frame);
  }

  function stop() {
    showing = false;
    stopLoop();
  }

  function onView(name) {
    if (name === 'home') start();
    else stop();
  }

  window.addEventListener('app:view', function (ev) {
    onView(ev.detail && ev.detail.view);
  });

  function sizeChanged() {
    sizeDirty = true;
    if (showing && reduced()) drawStill();
  }
  if (window.ResizeObserver) new ResizeObserver(sizeChanged).observe(canvas);
  window.addEventListener('resize', sizeChanged);

  if (motion) {
    var onMotion = function () { if (showing) start(); };
    if (motion.addEventListener) motion.addEventListener('change', onMotion);
    else if (motion.addListener) motion.addListener(onMotion);
  }

  canvas.addEventListener('pointermove', function (ev) {
    if (!layout || reduced()) return;
    var p = S.pointerIn(ev.offsetX, ev.offsetY, { left: 0, top: 0, width: layout.boxW, height: layout.boxH });
    pointerGoal.x = p.x;
    pointerGoal.y = p.y;
  });
  canvas.addEventListener('pointerleave', function () {
    pointerGoal.x = 0;
    pointerGoal.y = 0;
  });

  // For tests and the benchmark: what the loop is doing, read-only.
  window.VlTutorial = {
    state: function () {
      return { running: stats.running, starts: stats.starts, frames: stats.frames, time: stats.time, stills: stats.stills };
    }
  };

  // The router may have shown a view before this script loaded.
  if (window.__appView) onView(window.__appView);
})();
