// GET /minipaint/embed.html: the image editor page the client opens in a pop-up or a frame. A small
// canvas editor of its own (pen, crop, rotate, undo, save in the format it was given, close) that
// speaks the client's "vl-editor" v1 window messages. It answers only the origin that pinged it and
// sends the edited picture only to the origin that opened it.
#include "face.h"

namespace velloran::devservice {

namespace {

// The page is one raw string, so its quotes and backslashes stand as written; the text must not
// contain a closing parenthesis followed directly by EDITOR and a double quote. Canvas pixels and
// screen pixels differ: fit() enlarges at most 8 times, so a 100 × 50 picture in a 1024 × 624
// stage shows at 800 × 400, and toCanvas() turns a pointer at 400 across back into x = 50. Each
// edit calls snapshot() first, because crop and rotate resize the canvas, which clears it, and
// then redraw from that copy. A crop under 2 pixels wide or high drops its snapshot again.
constexpr const char* kEditorPage = R"EDITOR(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>图片编辑</title>
<style>
  html, body { margin: 0; height: 100%; background: #1b1b21; color: #e8e8ee; font: 13px sans-serif; }
  body { display: flex; flex-direction: column; }
  .bar { display: flex; gap: 6px; align-items: center; padding: 8px; background: #24242c; border-bottom: 1px solid #33333c; }
  .bar button { height: 28px; padding: 0 10px; border: 1px solid #44444f; border-radius: 5px; background: #2c2c35; color: inherit; cursor: pointer; }
  .bar button.on { border-color: #8aa2ff; color: #8aa2ff; }
  .bar button:disabled { opacity: .5; cursor: default; }
  .bar .grow { flex: 1; }
  #status { color: #9a9aa8; }
  .stage { flex: 1; display: grid; place-items: center; overflow: auto; padding: 12px; }
  .wrap { position: relative; }
  canvas { display: block; image-rendering: pixelated; background: repeating-conic-gradient(#2a2a30 0 25%, #222228 0 50%) 0 0 / 16px 16px; cursor: crosshair; }
  #sel { position: absolute; border: 1px dashed #6c8cff; background: rgba(108,140,255,.15); pointer-events: none; display: none; }
</style>
</head>
<body>
<div class="bar">
  <button id="pen" class="on" type="button">画笔</button>
  <input id="colour" type="color" value="#ff3b30" title="颜色">
  <button id="crop" type="button">裁剪</button>
  <button id="rotate" type="button">旋转 90°</button>
  <button id="undo" type="button" disabled>撤销</button>
  <span class="grow"></span>
  <span id="status">等待图片…</span>
  <button id="save" type="button" disabled>保存</button>
  <button id="close" type="button">关闭</button>
</div>
<div class="stage"><div class="wrap"><canvas id="c" width="1" height="1"></canvas><div id="sel"></div></div></div>
<script>
(function () {
  'use strict';
  var peer = window.opener || (window.parent !== window ? window.parent : null);
  var peerOrigin = '';
  var c = document.getElementById('c'), g = c.getContext('2d');
  var sel = document.getElementById('sel');
  var status = document.getElementById('status');
  var file = { name: '', mime: 'image/png', writable: false, reason: '' };
  var history = [];
  var tool = 'pen';
  function send(msg) {
    if (!peer || !peerOrigin) return;
    msg.channel = 'vl-editor';
    msg.v = 1;
    peer.postMessage(msg, peerOrigin);
  }
  function say(text) { status.textContent = text; }
  // Small pictures are shown enlarged and large ones reduced; drawing maps back to real pixels.
  function fit() {
    var stage = document.querySelector('.stage');
    var k = Math.min((stage.clientWidth - 24) / c.width, (stage.clientHeight - 24) / c.height, 8);
    if (!(k > 0)) k = 1;
    c.style.width = Math.round(c.width * k) + 'px';
    c.style.height = Math.round(c.height * k) + 'px';
  }
  window.addEventListener('resize', fit);
  function snapshot() {
    var copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    copy.getContext('2d').drawImage(c, 0, 0);
    history.push(copy);
    if (history.length > 30) history.shift();
    document.getElementById('undo').disabled = false;
  }
  function restore(from) {
    c.width = from.width;
    c.height = from.height;
    g.drawImage(from, 0, 0);
    fit();
  }
  function toCanvas(ev) {
    var r = c.getBoundingClientRect();
    return { x: (ev.clientX - r.left) * c.width / r.width, y: (ev.clientY - r.top) * c.height / r.height, cx: ev.clientX - r.left, cy: ev.clientY - r.top };
  }
  var drag = null;
  c.addEventListener('pointerdown', function (ev) {
    if (!file.name) return;
    c.setPointerCapture(ev.pointerId);
    var p = toCanvas(ev);
    snapshot();
    drag = { start: p, last: p };
    if (tool === 'pen') {
      g.strokeStyle = document.getElementById('colour').value;
      g.lineWidth = Math.max(2, c.width / 150);
      g.lineCap = 'round';
      g.lineJoin = 'round';
    }
  });
  c.addEventListener('pointermove', function (ev) {
    if (!drag) return;
    var p = toCanvas(ev);
    if (tool === 'pen') {
      g.beginPath();
      g.moveTo(drag.last.x, drag.last.y);
      g.lineTo(p.x, p.y);
      g.stroke();
    } else {
      sel.style.display = 'block';
      sel.style.left = Math.min(p.cx, drag.start.cx) + 'px';
      sel.style.top = Math.min(p.cy, drag.start.cy) + 'px';
      sel.style.width = Math.abs(p.cx - drag.start.cx) + 'px';
      sel.style.height = Math.abs(p.cy - drag.start.cy) + 'px';
    }
    drag.last = p;
  });
  c.addEventListener('pointerup', function () {
    if (!drag) return;
    var d = drag;
    drag = null;
    if (tool !== 'crop') return;
    sel.style.display = 'none';
    var x = Math.round(Math.min(d.start.x, d.last.x)), y = Math.round(Math.min(d.start.y, d.last.y));
    var w = Math.round(Math.abs(d.last.x - d.start.x)), h = Math.round(Math.abs(d.last.y - d.start.y));
    if (w < 2 || h < 2) {
      history.pop();
      return;
    }
    var prev = history[history.length - 1];
    c.width = w;
    c.height = h;
    g.drawImage(prev, x, y, w, h, 0, 0, w, h);
    fit();
    say(w + ' × ' + h);
  });
  function pick(name) {
    tool = name;
    document.getElementById('pen').classList.toggle('on', name === 'pen');
    document.getElementById('crop').classList.toggle('on', name === 'crop');
  }
  document.getElementById('pen').onclick = function () { pick('pen'); };
  document.getElementById('crop').onclick = function () { pick('crop'); };
  document.getElementById('rotate').onclick = function () {
    if (!file.name) return;
    snapshot();
    var prev = history[history.length - 1];
    c.width = prev.height;
    c.height = prev.width;
    g.setTransform(0, 1, -1, 0, c.width, 0);
    g.drawImage(prev, 0, 0);
    g.setTransform(1, 0, 0, 1, 0, 0);
    fit();
    say(c.width + ' × ' + c.height);
  };
  document.getElementById('undo').onclick = function () {
    var prev = history.pop();
    if (prev) restore(prev);
    this.disabled = !history.length;
  };
  document.getElementById('save').onclick = function () {
    if (!file.writable) {
      say(file.reason || '该图片不能回存');
      return;
    }
    this.disabled = true;
    say('正在保存…');
    send({ type: 'save', dataURL: c.toDataURL(file.mime, 0.92) });
  };
  document.getElementById('close').onclick = function () {
    send({ type: 'close' });
    if (window.opener) window.close();
  };
  window.addEventListener('keydown', function (ev) {
    if ((ev.ctrlKey || ev.metaKey) && ev.key === 'z') document.getElementById('undo').click();
    if ((ev.ctrlKey || ev.metaKey) && ev.key === 's') {
      ev.preventDefault();
      document.getElementById('save').click();
    }
  });
  window.addEventListener('message', function (ev) {
    var m = ev.data;
    if (!m || m.channel !== 'vl-editor' || m.v !== 1 || ev.source !== peer) return;
    // The first page to ping is the one this editor works for; nothing goes anywhere else.
    if (!peerOrigin && m.type === 'ping') peerOrigin = ev.origin;
    if (ev.origin !== peerOrigin) return;
    if (m.type === 'ping') send({ type: 'pong' });
    else if (m.type === 'open') {
      file = { name: String(m.name || ''), mime: /^image\/(png|jpeg|webp)$/.test(m.mime) ? m.mime : 'image/png', writable: m.writable !== false, reason: String(m.reason || '') };
      var img = new Image();
      img.onload = function () {
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        g.drawImage(img, 0, 0);
        fit();
        history = [];
        document.getElementById('undo').disabled = true;
        document.getElementById('save').disabled = !file.writable;
        document.title = '图片编辑 - ' + file.name;
        say(file.writable ? file.name + ' · ' + c.width + ' × ' + c.height : file.reason);
        send({ type: 'opened', width: c.width, height: c.height });
      };
      img.onerror = function () { send({ type: 'error', message: '图片无法解码' }); };
      img.src = String(m.dataURL || '');
    } else if (m.type === 'saved') {
      document.getElementById('save').disabled = !file.writable;
      say(m.ok ? '已保存（' + (m.size || 0) + ' 字节）' : '保存失败：' + (m.message || ''));
    }
  });
})();
</script>
</body>
</html>
)EDITOR";

}  // namespace

// The page is idle until the window that opened or framed it drives it. That window must send ping
// first, which fixes peerOrigin; until then send() drops what it is given, and messages from
// another window or origin are ignored. Then open brings the picture with a name, which must not
// be empty, since pen, crop and rotate return early without one. A type other than PNG, JPEG or
// WebP is treated as PNG. Saving disables the save button until the client answers with saved, so
// a client that sends no answer leaves it disabled until another picture is opened.
void registerEditorFace(FaceContext& ctx) {
  // The handler captures nothing and ignores the request, so it reads neither the shared state nor
  // the knobs, and each caller gets the same page without signing in. The picture does not pass
  // through this route: it arrives and leaves as a data URL in window messages inside the browser.
  // A query string makes no difference, because httplib matches routes against the path alone.
  ctx.get("/minipaint/embed.html", [](const httplib::Request&, httplib::Response& res) {
    // With no-store the browser keeps no copy, so a page changed in a rebuilt service shows the
    // next time the editor is opened. The policy set below governs frames only: opened as a
    // pop-up, the page has no ancestors and loads whoever opened it, and the script then goes by
    // the origin that the first ping fixed. The port wildcards in the policy are needed because a
    // host without a port matches only the scheme's default one, so a loopback page on port 5173
    // would be refused. When frames are nested, every ancestor has to match, not just the nearest.
    res.set_header("Cache-Control", "no-store");
    // Unlike every other page of the service, the editor is framed from another origin: the
    // desktop program's editor window, served by its local server on a loopback port of its own.
    // Loopback pages may frame it, other sites may not.
    res.set_header("Content-Security-Policy",
                   "frame-ancestors 'self' http://127.0.0.1:* http://localhost:* "
                   "https://127.0.0.1:* https://localhost:*");
    // The page goes in as a plain C string, so httplib takes its length from the first null byte
    // and the text must not contain one. The charset has to agree with the bytes: the labels are
    // Chinese, so this source must stay saved as UTF-8, and browsers put the header above the
    // page's own meta tag. No status is set, since httplib answers 200 when a matched handler
    // leaves it alone.
    res.set_content(kEditorPage, "text/html; charset=utf-8");
  });
}

}  // namespace velloran::devservice
