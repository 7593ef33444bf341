// The asset panel: the grid of the asset folder's files (their previews and video frames come
// from the previews view, `hooks.previews`), type filters, folder choice, removal and opening.
(function () {
  'use strict';

  var A = window.VlAssets;
  var DEBOUNCE_MS = 400;
  var TYPE_WORD = { image: '图片', video: '视频', audio: '音频' };
  var RENDER_FIRST = 120;
  var RENDER_SLICE = 400;
  var renderGen = 0;

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var filter = 'all';

  var call = window.VlHost.call;

  function log(text) { window.logLine(text); }
  function hasApp(name) { return !!(window.host && window.host.app && typeof window.host.app[name] === 'function'); }
  function isBrowserHost() { return !(window.host && window.host.caps && window.host.caps.localFs); }
  function importPicker() {
    var rt = window.__velloranRuntime;
    return rt && rt.picker === 'import' && typeof rt.importFiles === 'function' ? rt : null;
  }

  // ---- the grid ----

  function assetDirSet() { return !!String(state.settings.assetDir || '').trim(); }

  // A note stands in the grid's place: while it shows, the grid is no list of choices.
  function noteCard(text) {
    var d = document.createElement('div');
    d.className = 'asset-note';
    d.setAttribute('role', 'status');
    d.textContent = text;
    $('assetGrid').removeAttribute('role');
    return d;
  }

  function render() {
    var grid = $('assetGrid');
    renderGen++;
    hooks.previews.releaseWatched(grid);
    grid.textContent = '';
    grid.removeAttribute('aria-busy');
    if (!assetDirSet()) {
      grid.appendChild(noteCard('未设置素材目录'));
      return;
    }
    var list = A.visibleAssets(state.assets, filter);
    if (!list.length) {
      grid.appendChild(noteCard('目录内无素材'));
      return;
    }
    grid.setAttribute('role', 'listbox');
    var canRemove = hasApp('RemoveAsset');
    var removeTip = isBrowserHost() ? '从素材库移除（不删除服务器文件）' : '删除本地素材文件（不可恢复）';
    var gen = ++renderGen;
    // The first screenful now, the rest in slices between frames: a folder of thousands paints at
    // once and the page keeps answering input while the grid fills up.
    var at = 0;
    var slice = function (count) {
      if (gen !== renderGen) return;
      var frag = document.createDocumentFragment();
      var end = Math.min(list.length, at + count);
      for (; at < end; at++) frag.appendChild(card(list[at], canRemove, removeTip));
      grid.appendChild(frag);
      if (at < list.length) setTimeout(function () { slice(RENDER_SLICE); }, 0);
    };
    slice(RENDER_FIRST);
  }

  function card(a, canRemove, removeTip) {
    var el = document.createElement('div');
    el.className = 'asset-card' + (a.path === state.selected ? ' selected' : '');
    el.tabIndex = 0;
    el.__vlAsset = a;
    el.setAttribute('role', 'option');
    var thumb = document.createElement('div');
    thumb.className = 'asset-thumb';
    if (a.type === 'image') {
      var img = document.createElement('img');
      img.alt = '';
      thumb.appendChild(img);
      hooks.previews.attachPreview(img, a.path, '图');
    } else if (a.type === 'video') {
      var vimg = document.createElement('img');
      vimg.alt = '';
      thumb.appendChild(vimg);
      var badge = document.createElement('span');
      badge.className = 'asset-play';
      badge.textContent = '▶';
      thumb.appendChild(badge);
      hooks.previews.attachVideoThumb(vimg, a.path);
    } else {
      thumb.textContent = '♪';
      thumb.className = 'asset-thumb asset-audio';
    }
    el.appendChild(thumb);
    var name = document.createElement('div');
    name.className = 'asset-name';
    name.textContent = a.name;
    name.title = a.name;
    el.appendChild(name);
    var type = document.createElement('div');
    type.className = 'asset-type';
    type.textContent = TYPE_WORD[a.type] || a.type || '';
    el.appendChild(type);
    if (canRemove) {
      // For the pointer: an option holds no control of its own, so the keyboard removes with
      // Delete on the card, which the card announces.
      var x = document.createElement('span');
      x.className = 'asset-remove';
      x.textContent = '×';
      x.title = removeTip;
      x.setAttribute('aria-hidden', 'true');
      el.appendChild(x);
      el.setAttribute('aria-keyshortcuts', 'Delete');
      el.setAttribute('aria-description', removeTip + '：按 Delete');
    }
    return el;
  }

  function reload() {
    return call('ListAssets').then(function (items) {
      state.assets = Array.isArray(items) ? items : [];
    }, function () { state.assets = []; }).then(render);
  }

  function select(card) {
    var a = card.__vlAsset;
    state.selected = a.path;
    state.selectedType = a.type;
    var grid = $('assetGrid');
    var old = grid.querySelectorAll('.asset-card.selected');
    for (var i = 0; i < old.length; i++) old[i].classList.remove('selected');
    card.classList.add('selected');
    log('已选中素材: ' + a.name);
  }

  function remove(a, fromMenu) {
    if (!hasApp('RemoveAsset')) {
      log('当前客户端不支持移除素材，请在网页端操作');
      return;
    }
    var question = isBrowserHost()
      ? (fromMenu ? '从素材栏移除「' : '从素材库移除「') + a.name + '」？\n只删本地登记，不会删除服务器文件，也不影响在途任务。'
      : '删除本地素材文件「' + a.name + '」？\n此操作不可恢复；在途任务正在使用的素材会拒绝删除。';
    if (!window.confirm(question)) return;
    call('RemoveAsset', [a.path]).then(function (r) {
      if (!r || r.ok === false) {
        log((r && r.msg) || '移除素材失败');
        return;
      }
      hooks.previews.forget(a.path);
      if (state.selected === a.path) {
        state.selected = null;
        state.selectedType = null;
      }
      if (r.msg) log(String(r.msg));
      return reload();
    }, function (err) { log('移除素材失败: ' + (err && err.message ? err.message : String(err))); });
  }

  // ---- opening: image editor, media player (its script loaded on first use) ----

  var playerLoad = null;

  function loadScript(src) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = src;
      s.onload = resolve;
      s.onerror = function () {
        s.remove();
        reject(new Error('load'));
      };
      document.head.appendChild(s);
    });
  }

  // The pages' own copy first: under a versioned prefix the site root may hold another version.
  function loadPlayer() {
    if (typeof window.openMediaPlayer === 'function') return Promise.resolve();
    if (playerLoad) return playerLoad;
    var v = '?v=' + encodeURIComponent(window.__UI_VERSION__ || window.__VL_BUILD__ || '');
    var have = function () {
      if (typeof window.openMediaPlayer !== 'function') throw new Error('missing');
    };
    playerLoad = loadScript('./media-player.js' + v).then(have).catch(function () {
      return loadScript('/media-player.js' + v).then(have);
    }).catch(function (err) {
      playerLoad = null;
      throw err;
    });
    return playerLoad;
  }

  function open(a) {
    if (a.type === 'image') {
      if (hooks && typeof hooks.openEditor === 'function') hooks.openEditor(a);
      else log('当前界面版本不支持图片编辑，请刷新后重试');
      return;
    }
    if (a.type === 'video' || a.type === 'audio') {
      if (typeof window.openMediaPlayer === 'function') {
        window.openMediaPlayer(a);
        return;
      }
      log('正在加载音视频播放器…');
      loadPlayer().then(function () { window.openMediaPlayer(a); },
        function () { log('播放器加载失败，请刷新后重试'); });
      return;
    }
    log('该素材类型不支持预览');
  }

  // ---- panel buttons ----

  function chooseFolder() {
    if (importPicker()) {
      var input = $('assetFileInput');
      input.value = '';
      input.click();
      return;
    }
    call('ChooseAssetDirDialog').then(function (dir) {
      if (typeof dir !== 'string' || !dir) return;
      state.settings.assetDir = dir;
      log('素材目录: ' + dir);
      return reload();
    }, function () {});
  }

  // The browser has no folder dialog: the picked files are copied into the asset folder instead.
  function onFilesChosen() {
    var input = $('assetFileInput');
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';
    var rt = importPicker();
    if (!files.length || !rt) return;
    log('正在导入 ' + files.length + ' 个文件…');
    Promise.resolve().then(function () { return rt.importFiles(files, {}); }).then(function (items) {
      var n = Array.isArray(items) ? items.length : 0;
      log('已导入素材: ' + n + ' 项');
      return call('GetSettings').then(function (s) {
        if (s && s.assetDir) state.settings.assetDir = s.assetDir;
      }, function () {});
    }, function (err) {
      log('导入素材失败: ' + (err && err.message ? err.message : String(err)));
    }).then(reload);
  }

  function refresh() {
    var btn = $('btnAssetRefresh');
    btn.disabled = true;
    var dir = state.settings.assetDir;
    var scanned = dir ? call('ScanAssetDir', [dir]).then(function (items) {
      return Array.isArray(items) && items.length ? items : null;
    }, function () { return null; }) : Promise.resolve(null);
    scanned.then(function (items) {
      if (!items) return reload();
      state.assets = items;
      render();
    }).then(function () {
      log('素材已刷新: ' + state.assets.length + ' 项');
      btn.disabled = false;
    });
  }

  // ---- wiring ----

  function init(st, h) {
    state = st;
    hooks = h;
    // Without a native folder dialog (a browser against serve mode) files are imported instead.
    var importing = !!importPicker() || isBrowserHost();
    $('btnAssetDir').textContent = importing ? '选择文件' : '选择目录';
    $('btnAssetDir').title = importing ? '把文件导入素材目录' : '选择素材目录';
    $('btnAssetDir').addEventListener('click', chooseFolder);
    $('assetFileInput').addEventListener('change', onFilesChosen);
    $('btnAssetRefresh').addEventListener('click', refresh);
    $('btnOpenFolder').addEventListener('click', function () {
      call('OpenFolder', [state.settings.assetDir || state.settings.downloadDir || '']).catch(function () {});
    });
    var filters = document.querySelectorAll('.asset-filter');
    Array.prototype.forEach.call(filters, function (b) {
      b.addEventListener('click', function () {
        filter = b.dataset.type;
        Array.prototype.forEach.call(filters, function (o) {
          o.classList.toggle('active', o === b);
          o.setAttribute('aria-pressed', o === b ? 'true' : 'false');
        });
        render();
      });
    });

    var grid = $('assetGrid');
    var cardOf = function (t) { return t && t.closest ? t.closest('.asset-card') : null; };
    grid.addEventListener('click', function (ev) {
      var card = cardOf(ev.target);
      if (!card) return;
      if (ev.target.closest('.asset-remove')) {
        ev.stopPropagation();
        remove(card.__vlAsset, false);
        return;
      }
      select(card);
    });
    grid.addEventListener('dblclick', function (ev) {
      var card = cardOf(ev.target);
      if (card && !ev.target.closest('.asset-remove')) open(card.__vlAsset);
    });
    grid.addEventListener('contextmenu', function (ev) {
      var card = cardOf(ev.target);
      if (!card) return;
      ev.preventDefault();
      card.classList.add('selected');
      remove(card.__vlAsset, true);
    });
    grid.addEventListener('keydown', function (ev) {
      var card = cardOf(ev.target);
      if (!card) return;
      if (ev.key === 'Enter') {
        ev.preventDefault();
        open(card.__vlAsset);
      } else if (ev.key === ' ') {
        ev.preventDefault();
        select(card);
      } else if (ev.key === 'Delete') {
        ev.preventDefault();
        remove(card.__vlAsset, false);
      }
    });

    // The editor window is another process; what it saved shows up when this window has focus again.
    var focusTimer = null;
    window.addEventListener('focus', function () {
      clearTimeout(focusTimer);
      focusTimer = setTimeout(reload, DEBOUNCE_MS);
    });
    render();
  }

  window.VlAssetPanel = {
    init: init,
    reload: reload,
    render: render,
    forget: function (path) { hooks.previews.forget(path); }
  };
})();
