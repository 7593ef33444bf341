// Image editing: on the desktop a second program window; in a browser a pop-up of the service's
// editor page, driven by "vl-editor" v1 window messages. Messages go only to the editor's origin
// and are taken only from it; the saved picture replaces the asset through SaveAssetImage.
(function () {
  'use strict';

  var EDITOR_PATH = '/minipaint/embed.html?lang=zh&v=4.14.3-vl.1';
  var READY_MS = 30000;
  var PING_MS = 300;
  var CHANNEL = 'vl-editor';
  var apiBase = '';
  var sessions = [];
  var listening = false;
  var hooks = null;

  function log(text) {
    if (typeof window.logLine === 'function') window.logLine(text);
    else if (window.console) window.console.log(text);
  }

  var errorText = window.VlHost.errorText;

  function app() { return (window.host && window.host.app) || {}; }

  function editorAddress() {
    var own = typeof window.__VL_EDITOR_URL__ === 'string' ? window.__VL_EDITOR_URL__.trim() : '';
    if (own) return own;
    if (apiBase) return apiBase.replace(/\/+$/, '') + EDITOR_PATH;
    // In a plain browser the pages come from the service itself, editor included.
    var caps = (window.host && window.host.caps) || {};
    return caps.servedByService === true ? window.location.origin + EDITOR_PATH : '';
  }

  // '' when the address names no origin a message could be aimed at.
  function originOf(address) {
    try {
      var o = new URL(address, window.location.href).origin;
      return o && o !== 'null' ? o : '';
    } catch (err) { return ''; }
  }

  function formatOf(name) {
    var m = /\.([^./\\]+)$/.exec(String(name || ''));
    var ext = m ? m[1].toLowerCase() : '';
    var mime = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp' }[ext];
    return mime ? { mime: mime, writable: true, reason: '' }
      : { mime: 'image/png', writable: false, reason: '该格式不支持回存，请先在编辑器里导出为 PNG/JPG' };
  }

  function post(s, msg) {
    msg.channel = CHANNEL;
    msg.v = 1;
    try {
      s.win.postMessage(msg, s.origin);
    } catch (err) {
      log('与编辑窗口通信失败: ' + errorText(err));
    }
  }

  function sendOpen(s) {
    if (s.opened || s.opening || !s.dataURL) return;
    s.opening = true;
    post(s, { type: 'open', name: s.name, mime: s.format.mime, writable: s.format.writable, reason: s.format.reason, dataURL: s.dataURL });
  }

  function drop(s, closeWindow) {
    clearTimeout(s.readyTimer);
    clearInterval(s.pingTimer);
    clearInterval(s.closeWatch);
    var i = sessions.indexOf(s);
    if (i >= 0) sessions.splice(i, 1);
    if (closeWindow) {
      try { s.win.close(); } catch (err) { /* already closed */ }
    }
    if (!sessions.length && listening) {
      window.removeEventListener('message', onMessage);
      listening = false;
    }
  }

  function onMessage(ev) {
    var m = ev.data;
    if (!m || typeof m !== 'object' || m.channel !== CHANNEL || m.v !== 1) return;
    var s = null;
    for (var i = 0; i < sessions.length; i++) if (sessions[i].win === ev.source) s = sessions[i];
    if (!s) return;
    if (ev.origin !== s.origin) {
      log('已忽略来源不匹配的编辑窗口消息: ' + ev.origin);
      return;
    }
    if (m.type === 'ready' || m.type === 'pong') {
      s.ready = true;
      clearInterval(s.pingTimer);
      sendOpen(s);
    } else if (m.type === 'opened') {
      s.opened = true;
      s.opening = false;
      clearTimeout(s.readyTimer);
      log('编辑窗口已就绪: ' + s.name + '（' + (Number(m.width) || 0) + '×' + (Number(m.height) || 0) + '）');
    } else if (m.type === 'save') {
      save(s, m.dataURL);
    } else if (m.type === 'close') {
      drop(s, true);
    } else if (m.type === 'error') {
      log('编辑器错误: ' + (m.message ? String(m.message) : '未知错误'));
    }
  }

  function save(s, dataURL) {
    if (s.saving) return;
    s.saving = true;
    var a = app();
    var done = typeof a.SaveAssetImage !== 'function'
      ? Promise.reject(new Error('当前网页版本不支持保存，请刷新后重试'))
      : Promise.resolve().then(function () { return a.SaveAssetImage(s.path, String(dataURL || '')); });
    done.then(function (r) {
      if (!r || r.ok === false) throw new Error((r && r.msg) || '保存失败');
      if (hooks && typeof hooks.assetSaved === 'function') hooks.assetSaved(s.path);
      log('素材已保存: ' + s.name);
      post(s, { type: 'saved', ok: true, message: '已保存', size: Number(r.size) || 0 });
    }).catch(function (err) {
      var text = errorText(err) || '保存失败';
      log('素材保存失败: ' + text);
      post(s, { type: 'saved', ok: false, message: text, size: 0 });
    }).then(function () { s.saving = false; });
  }

  function openPopup(asset) {
    var a = app();
    if (typeof a.GetAssetImage !== 'function') {
      log('当前网页版本不支持图片编辑，请刷新页面后重试');
      return;
    }
    var address = editorAddress();
    var origin = originOf(address);
    // Without a known origin every message would have to go to any page at all, the picture
    // included: nothing is opened instead.
    if (!address || !origin) {
      log('无法确定编辑器地址的来源，为保护素材不打开编辑窗口；请检查服务器地址后重试');
      return;
    }
    var win = window.open(address, 'vl_editor_' + Date.now(), 'popup=yes,width=1280,height=860,noopener=no');
    if (!win) {
      log('浏览器拦截了弹窗：请允许本站弹出窗口后重试');
      return;
    }
    try { win.document.title = '预览编辑 - ' + asset.name; } catch (err) { /* another origin */ }
    var s = {
      win: win, asset: asset, path: asset.path, name: asset.name, format: formatOf(asset.name), origin: origin,
      dataURL: '', ready: false, opened: false, opening: false, saving: false
    };
    sessions.push(s);
    if (!listening) {
      window.addEventListener('message', onMessage);
      listening = true;
    }
    s.closeWatch = setInterval(function () {
      if (!win.closed) return;
      drop(s, false);
      log('编辑窗口已关闭: ' + s.name);
    }, 1000);
    s.readyTimer = setTimeout(function () {
      if (!s.opened) log('编辑窗口 30 秒未就绪，请检查网络后重试');
    }, READY_MS);
    Promise.resolve().then(function () { return a.GetAssetImage(asset.path); }).then(function (uri) {
      if (typeof uri !== 'string' || !uri) throw new Error('empty');
      s.dataURL = uri;
      post(s, { type: 'ping' });
      if (s.ready) {
        sendOpen(s);
        return;
      }
      // A ping sent while the pop-up still shows its blank start page is dropped (its origin is
      // not yet the editor's), and the editor learns its peer only from a ping: ask again until
      // it answers.
      s.pingTimer = setInterval(function () {
        if (s.ready) clearInterval(s.pingTimer);
        else post(s, { type: 'ping' });
      }, PING_MS);
    }).catch(function () {
      log('读取原图失败：刷新后素材需重新选择，或文件已被移动/超过 32MB');
      drop(s, true);
    });
  }

  // A browser against serve mode has no window of the program to show: it edits in a pop-up.
  function usePopup() {
    var caps = (window.host && window.host.caps) || {};
    return !caps.editorWindow;
  }

  function openImageEditor(asset) {
    if (!asset || asset.type !== 'image') {
      log('只有图片支持预览编辑');
      return;
    }
    if (usePopup()) {
      openPopup(asset);
      return;
    }
    var a = app();
    if (typeof a.OpenEditorWindow !== 'function') {
      log('客户端版本过旧，请升级后再编辑素材');
      return;
    }
    Promise.resolve().then(function () { return a.OpenEditorWindow(asset.path); }).then(function (r) {
      if (!r || r.ok === false) log((r && r.msg) || '打开编辑窗口失败');
      else log(r.msg || '已打开编辑窗口');
    }, function (err) { log('打开编辑窗口失败: ' + errorText(err)); });
  }

  // The service's address is asked for at start: the pop-up must open before anything waits.
  // hooks.assetSaved(path): the library shows the saved picture anew.
  function init(h) {
    hooks = h || null;
    var a = app();
    if (typeof a.GetAPIBaseURL === 'function') {
      Promise.resolve().then(function () { return a.GetAPIBaseURL(); }).then(function (u) {
        if (typeof u === 'string') apiBase = u;
      }, function () {});
    }
  }

  window.VlImageEditor = { init: init, open: openImageEditor, originOf: originOf, formatOf: formatOf, errorText: errorText, sessions: function () { return sessions.length; } };
})();
