// The editor window's page (a second program process): the service's editor in a frame, handed
// the one asset this window was started for, its saves written back through SaveAssetImage. The
// frame is another origin and never sees the bridge; messages go only to its origin.
(function () {
  'use strict';

  var EDITOR_PATH = '/minipaint/embed.html?lang=zh&v=4.14.3-vl.1';
  var CHANNEL = 'vl-editor';
  var frame = document.getElementById('editorFrame');
  var errorLayer = document.getElementById('editorError');
  var info = null, dataURL = '', origin = '', sentOpen = false, timer = null;

  function app() { return (window.host && window.host.app) || {}; }

  var errorText = window.VlHost.errorText;

  function showError(text) {
    document.getElementById('editorLoading').hidden = true;
    errorLayer.textContent = text;
    errorLayer.hidden = false;
  }

  function post(msg) {
    if (!origin || !frame.contentWindow) return;
    msg.channel = CHANNEL;
    msg.v = 1;
    frame.contentWindow.postMessage(msg, origin);
  }

  function sendOpen() {
    if (sentOpen || !info || !dataURL) return;
    sentOpen = true;
    post({ type: 'open', name: info.name, mime: info.mime || 'image/png', writable: info.writable !== false, reason: info.reason || '', dataURL: dataURL });
  }

  function quit() {
    var rt = window.__velloranRuntime;
    if (rt && typeof rt.Quit === 'function') {
      Promise.resolve().then(function () { return rt.Quit(); }).catch(function () { window.close(); });
    } else window.close();
  }

  function onMessage(ev) {
    var m = ev.data;
    if (ev.source !== frame.contentWindow || ev.origin !== origin) return;
    if (!m || typeof m !== 'object' || m.channel !== CHANNEL || m.v !== 1) return;
    if (m.type === 'ready' || m.type === 'pong') {
      clearTimeout(timer);
      document.getElementById('editorLoading').hidden = true;
      sendOpen();
    } else if (m.type === 'opened') {
      clearTimeout(timer);
    } else if (m.type === 'save') {
      var a = app();
      Promise.resolve().then(function () { return a.SaveAssetImage(info.path, String(m.dataURL || '')); }).then(function (r) {
        if (!r || r.ok === false) throw new Error((r && r.msg) || '保存失败');
        post({ type: 'saved', ok: true, message: '已保存', size: Number(r.size) || 0 });
      }).catch(function (err) {
        post({ type: 'saved', ok: false, message: errorText(err) || '保存失败', size: 0 });
      });
    } else if (m.type === 'close') {
      quit();
    } else if (m.type === 'error') {
      showError('编辑器出错：' + (m.message ? String(m.message) : '未知错误'));
    }
  }

  function start() {
    var a = app();
    Promise.resolve().then(function () { return a.EditorAssetInfo(); }).then(function (i) {
      if (!i || !i.path) throw new Error('没有可编辑的素材路径');
      info = i;
      document.title = '预览编辑 - ' + (i.name || '素材');
      return Promise.all([a.GetAssetImage(i.path), typeof a.GetAPIBaseURL === 'function' ? a.GetAPIBaseURL() : '']);
    }).then(function (got) {
      if (typeof got[0] !== 'string' || !got[0]) throw new Error('读取原图失败（文件可能已被移动或超过 32MB）');
      dataURL = got[0];
      var address = String(got[1] || '').replace(/\/+$/, '') + EDITOR_PATH;
      try { origin = new URL(address).origin; } catch (err) { origin = ''; }
      // Without an origin to aim at, the picture would have to go to whatever page the frame holds.
      if (!origin || origin === 'null') throw new Error('无法确定编辑器地址（服务器地址无效）');
      window.addEventListener('message', onMessage);
      frame.addEventListener('load', function () { post({ type: 'ping' }); });
      frame.src = address;
      timer = setTimeout(function () {
        showError('编辑器加载失败（30 秒无响应）。\n请检查网络后关闭本窗口重试。');
      }, 30000);
    }).catch(function (err) {
      showError('打开编辑器失败：' + errorText(err));
    });
  }

  if (document.readyState === 'complete') start();
  else window.addEventListener('load', start);
})();
