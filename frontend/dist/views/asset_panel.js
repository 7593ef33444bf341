// The asset panel: the grid of the asset folder's files with lazy previews and video frames,
// type filters, folder choice, removal, and the prompt box's "@" menu and automatic matching.
(function () {
  'use strict';

  var A = window.VlAssets;
  var PREVIEW_MARGIN = '300px';
  var PREVIEW_CACHE_MAX = 300;
  // Previews in flight at once: the host's call channel and the page stay responsive.
  var PREVIEW_PARALLEL = 8;
  var THUMB_PARALLEL = 2;
  var DEBOUNCE_MS = 400;
  var TYPE_WORD = { image: '图片', video: '视频', audio: '音频' };
  var BADGE = { image: '图', video: '视', audio: '音' };
  var RENDER_FIRST = 120;
  var RENDER_SLICE = 400;
  var renderGen = 0;

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var filter = 'all';
  var index = null;

  var call = window.VlHost.call;

  function log(text) { window.logLine(text); }
  function hasApp(name) { return !!(window.host && window.host.app && typeof window.host.app[name] === 'function'); }
  function isBrowserHost() { return !(window.host && window.host.caps && window.host.caps.localFs); }
  function importPicker() {
    var rt = window.__velloranRuntime;
    return rt && rt.picker === 'import' && typeof rt.importFiles === 'function' ? rt : null;
  }

  // ---- previews: only successful ones are cached, oldest dropped first ----

  function cachedPreview(path) {
    return Object.prototype.hasOwnProperty.call(state.previewCache, path) ? state.previewCache[path] : '';
  }

  function remember(path, uri) {
    if (!Object.prototype.hasOwnProperty.call(state.previewCache, path)) state.previewOrder.push(path);
    state.previewCache[path] = uri;
    while (state.previewOrder.length > PREVIEW_CACHE_MAX) delete state.previewCache[state.previewOrder.shift()];
  }

  function forget(path) {
    delete state.previewCache[path];
    var i = state.previewOrder.indexOf(path);
    if (i >= 0) state.previewOrder.splice(i, 1);
    delete state.videoThumbs[path];
  }

  var previewQueue = [];
  var previewsRunning = 0;
  var stats = { previewCalls: 0, peakPreviews: 0 };

  function pumpPreviews() {
    while (previewsRunning < PREVIEW_PARALLEL && previewQueue.length) {
      var job = previewQueue.shift();
      if (!job.img.isConnected) continue;
      previewsRunning++;
      stats.previewCalls++;
      stats.peakPreviews = Math.max(stats.peakPreviews, previewsRunning);
      runPreview(job);
    }
  }

  function runPreview(job) {
    call('GetAssetPreview', [job.path]).then(function (uri) {
      return window.VlHost.imageSrc(uri);
    }, function () { return ''; }).then(function (uri) {
      previewsRunning--;
      if (uri) {
        remember(job.path, uri);
        job.img.src = uri;
      } else {
        noPreview(job.img, job.placeholder);
      }
      pumpPreviews();
    });
  }

  function noPreview(img, placeholder) {
    var holder = img.parentNode;
    if (!holder) return;
    holder.removeChild(img);
    if (placeholder) holder.insertBefore(document.createTextNode(placeholder), holder.firstChild);
  }

  var previewWatcher = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (!e.isIntersecting) return;
        var img = e.target;
        previewWatcher.unobserve(img);
        var job = img.__vlPreview;
        img.__vlPreview = null;
        if (!job) return;
        if (img.__vlVideo) queueThumb(job);
        else {
          previewQueue.push(job);
          pumpPreviews();
        }
      });
    }, { rootMargin: PREVIEW_MARGIN })
    : null;

  // A preview for any image element: at once from the cache, else when it comes near the viewport.
  // placeholder: the text its holder shows when there is no preview.
  function attachPreview(img, path, placeholder) {
    var uri = cachedPreview(path);
    if (uri) {
      img.src = uri;
      return;
    }
    var job = { img: img, path: path, placeholder: placeholder || '' };
    if (!previewWatcher) {
      previewQueue.push(job);
      pumpPreviews();
      return;
    }
    img.__vlPreview = job;
    previewWatcher.observe(img);
  }

  // The watcher holds its targets; a container's images are let go before the container is.
  function releaseWatched(container) {
    if (!previewWatcher || !container) return;
    var imgs = container.querySelectorAll('img');
    for (var i = 0; i < imgs.length; i++) {
      if (imgs[i].__vlPreview) {
        previewWatcher.unobserve(imgs[i]);
        imgs[i].__vlPreview = null;
      }
    }
  }

  // ---- video frame thumbnails ----

  var thumbQueue = [];
  var thumbsRunning = 0;

  function attachVideoThumb(img, path) {
    var cached = state.videoThumbs[path];
    if (cached) {
      img.src = cached;
      img.style.visibility = '';
      return;
    }
    // Invisible but laid out: an element that is not displayed never enters the viewport.
    img.style.visibility = 'hidden';
    img.__vlVideo = true;
    var job = { img: img, path: path };
    if (!previewWatcher) {
      queueThumb(job);
      return;
    }
    img.__vlPreview = job;
    previewWatcher.observe(img);
  }

  function queueThumb(job) {
    thumbQueue.push(job);
    pumpThumbs();
  }

  function pumpThumbs() {
    while (thumbsRunning < THUMB_PARALLEL && thumbQueue.length) {
      var job = thumbQueue.shift();
      if (!job.img.isConnected) continue;
      thumbsRunning++;
      makeThumb(job).then(function () {
        thumbsRunning--;
        pumpThumbs();
      });
    }
  }

  function makeThumb(job) {
    return call('GetAssetMediaURL', [job.path]).then(function (url) {
      if (typeof url !== 'string' || !url) return;
      return extractFrame(url).then(function (frame) {
        if (!frame || !job.img.isConnected) return;
        state.videoThumbs[job.path] = frame;
        job.img.src = frame;
        job.img.style.visibility = '';
      });
    }).catch(function () {});
  }

  function candidateTimes(duration) {
    var t = [0.001];
    if (duration > 0.5) {
      [0.1, 0.25, 0.5, 0.75].forEach(function (f) {
        var at = Math.round(duration * f * 1000) / 1000;
        if (at > 0.05 && at < duration - 0.05) t.push(at);
      });
    }
    if (duration > 1.5) t.push(1);
    return t.filter(function (x, i) { return t.indexOf(x) === i; }).sort(function (a, b) { return a - b; });
  }

  function isOneColour(ctx, w, h) {
    var data;
    try { data = ctx.getImageData(0, 0, w, h).data; } catch (err) { return false; }
    var sx = Math.max(1, w / 32), sy = Math.max(1, h / 32);
    var samples = [];
    for (var y = sy / 2; y < h; y += sy) {
      for (var x = sx / 2; x < w; x += sx) {
        var o = (Math.floor(y) * w + Math.floor(x)) * 4;
        samples.push([data[o], data[o + 1], data[o + 2]]);
      }
    }
    if (!samples.length) return false;
    var buckets = {}, count = 0, mean = [0, 0, 0];
    samples.forEach(function (s) {
      var key = (s[0] >> 4) + ',' + (s[1] >> 4) + ',' + (s[2] >> 4);
      if (!buckets[key]) { buckets[key] = 1; count++; }
      mean[0] += s[0]; mean[1] += s[1]; mean[2] += s[2];
    });
    if (count <= 2) return true;
    mean = mean.map(function (v) { return v / samples.length; });
    return samples.every(function (s) {
      return Math.abs(s[0] - mean[0]) + Math.abs(s[1] - mean[1]) + Math.abs(s[2] - mean[2]) <= 18;
    });
  }

  // One frame of a video as a JPEG data URL, skipping black or blank frames where it can.
  function extractFrame(url) {
    return new Promise(function (resolve) {
      var v = document.createElement('video');
      v.muted = true;
      v.playsInline = true;
      v.setAttribute('playsinline', '');
      v.preload = 'metadata';
      var done = false, plan = null, step = 0, tries = 0, last = '';
      var timers = [];
      function later(fn, ms) { timers.push(setTimeout(fn, ms)); }
      function grab() {
        try {
          var w = 320, h = Math.max(1, Math.round(320 * (v.videoHeight || 9) / (v.videoWidth || 16)));
          var c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          var ctx = c.getContext('2d');
          ctx.drawImage(v, 0, 0, w, h);
          return { uri: c.toDataURL('image/jpeg', 0.82), blank: isOneColour(ctx, w, h) };
        } catch (err) { return null; }
      }
      function finish(result) {
        if (done) return;
        done = true;
        timers.forEach(clearTimeout);
        try { v.pause(); } catch (err) { /* already stopped */ }
        v.removeAttribute('src');
        try { v.load(); } catch (err) { /* nothing to release */ }
        if (url.indexOf('blob:') === 0) URL.revokeObjectURL(url);
        resolve(result || '');
      }
      function current() {
        var f = grab();
        return last || (f && f.uri) || '';
      }
      function seek() { tries = 0; v.currentTime = plan[step]; }
      function start() {
        if (plan || done) return;
        if (!(v.duration > 0.1) || !isFinite(v.duration)) return;
        plan = candidateTimes(v.duration);
        seek();
      }
      v.addEventListener('loadedmetadata', start);
      v.addEventListener('durationchange', start);
      v.addEventListener('seeked', function () {
        if (done || !plan) return;
        if (Math.abs(v.currentTime - plan[step]) > 0.08 && tries < 5) {
          tries++;
          later(function () { v.currentTime = plan[step]; }, 250);
          return;
        }
        var f = grab();
        if (f) last = f.uri;
        if (f && f.blank && step + 1 < plan.length) {
          step++;
          seek();
          return;
        }
        finish(last);
      });
      v.addEventListener('error', function () { finish(''); });
      later(function () { finish(current()); }, 12000);
      later(function () { if (!plan) finish(current()); }, 1500);
      v.src = url;
    });
  }

  // ---- the grid ----

  function assetDirSet() { return !!String(state.settings.assetDir || '').trim(); }

  function noteCard(text) {
    var d = document.createElement('div');
    d.className = 'asset-note';
    d.textContent = text;
    return d;
  }

  function render() {
    var grid = $('assetGrid');
    renderGen++;
    releaseWatched(grid);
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
      attachPreview(img, a.path, '图');
    } else if (a.type === 'video') {
      var vimg = document.createElement('img');
      vimg.alt = '';
      thumb.appendChild(vimg);
      var badge = document.createElement('span');
      badge.className = 'asset-play';
      badge.textContent = '▶';
      thumb.appendChild(badge);
      attachVideoThumb(vimg, a.path);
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
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'asset-remove';
      x.textContent = '×';
      x.title = removeTip;
      x.setAttribute('aria-label', removeTip);
      el.appendChild(x);
    }
    return el;
  }

  function reload() {
    index = null;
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
      forget(a.path);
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
      index = null;
      state.assets = items;
      render();
    }).then(function () {
      log('素材已刷新: ' + state.assets.length + ' 项');
      btn.disabled = false;
    });
  }

  // ---- automatic matching ----

  var matchTimer = null;

  function scheduleMatch() {
    clearTimeout(matchTimer);
    matchTimer = setTimeout(runMatch, DEBOUNCE_MS);
  }

  function runMatch() {
    var box = $('promptInput');
    if (!state.settings.autoMatch || !assetDirSet() || !state.assets.length || !box.value.trim()) return;
    try {
      if (!index) index = A.buildIndex(state.assets);
      var m = A.matchPrompt(box.value, state.assets, index);
      if (m.prompt !== box.value) {
        var caretAtEnd = box.selectionStart === box.value.length;
        box.value = m.prompt;
        if (caretAtEnd) box.selectionStart = box.selectionEnd = box.value.length;
        if (hooks.promptChanged) hooks.promptChanged();
      }
      var r = A.fillSlots(state.draft, state.slotAuto, m);
      ['images', 'videos', 'audios'].forEach(function (k) {
        state.draft[k] = r.draft[k];
        state.slotAuto[k] = r.auto[k];
      });
      hooks.slotsChanged();
    } catch (err) { /* the composer stays as it was */ }
  }

  // ---- the "@" menu ----

  var menu = { open: false, items: [], active: 0, start: 0 };

  function menuEl() { return $('mentionMenu'); }

  function closeMenu() {
    if (!menu.open) return;
    menu.open = false;
    var el = menuEl();
    el.hidden = true;
    el.textContent = '';
    $('promptInput').setAttribute('aria-expanded', 'false');
  }

  function updateMenu() {
    var box = $('promptInput');
    if (!assetDirSet() || !state.assets.length || document.activeElement !== box) {
      closeMenu();
      return;
    }
    var q = A.mentionQuery(box.value.slice(0, box.selectionStart));
    if (!q) {
      closeMenu();
      return;
    }
    var items = A.mentionEntries(state.assets, q.query);
    if (!A.mentionOpens(items, q.query)) {
      closeMenu();
      return;
    }
    menu.items = items;
    menu.start = q.start;
    menu.active = 0;
    menu.open = true;
    var el = menuEl();
    var r = box.getBoundingClientRect();
    el.style.left = r.left + 'px';
    el.style.top = (r.bottom + 4) + 'px';
    el.style.width = Math.min(r.width, 420) + 'px';
    el.textContent = '';
    items.forEach(function (a, i) {
      var row = document.createElement('div');
      row.className = 'mention-item';
      row.id = 'mention-' + i;
      row.setAttribute('role', 'option');
      var b = document.createElement('span');
      b.className = 'mention-badge mention-' + (a.type || 'x');
      b.textContent = BADGE[a.type] || '?';
      var n = document.createElement('span');
      n.className = 'mention-name';
      n.textContent = a.name;
      row.appendChild(b);
      row.appendChild(n);
      row.addEventListener('mousedown', function (ev) {
        ev.preventDefault();
        take(i);
      });
      el.appendChild(row);
    });
    el.hidden = false;
    box.setAttribute('aria-expanded', 'true');
    markActive();
  }

  function markActive() {
    var rows = menuEl().children;
    for (var i = 0; i < rows.length; i++) {
      rows[i].classList.toggle('active', i === menu.active);
      rows[i].setAttribute('aria-selected', i === menu.active ? 'true' : 'false');
    }
    var cur = rows[menu.active];
    if (cur) {
      // The menu scrolls itself, never the page: a page scroll closes it (below).
      var el = menuEl();
      if (cur.offsetTop < el.scrollTop) el.scrollTop = cur.offsetTop;
      else if (cur.offsetTop + cur.offsetHeight > el.scrollTop + el.clientHeight) {
        el.scrollTop = cur.offsetTop + cur.offsetHeight - el.clientHeight;
      }
      $('promptInput').setAttribute('aria-activedescendant', cur.id);
    }
  }

  function take(i) {
    var a = menu.items[i];
    var box = $('promptInput');
    closeMenu();
    if (!a) return;
    var caret = box.selectionStart;
    var after = box.value.slice(caret);
    var insert = '@' + a.name + (A.needsSpace(after[0]) ? ' ' : '');
    box.value = box.value.slice(0, menu.start) + insert + after;
    var at = menu.start + insert.length;
    box.focus();
    box.setSelectionRange(at, at);
    scheduleMatch();
    if (hooks.promptChanged) hooks.promptChanged();
  }

  function onMenuKey(ev) {
    if (!menu.open) return;
    var n = menu.items.length;
    if (ev.key === 'ArrowDown') menu.active = (menu.active + 1) % n;
    else if (ev.key === 'ArrowUp') menu.active = (menu.active - 1 + n) % n;
    else if (ev.key === 'Enter' || ev.key === 'Tab') {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      take(menu.active);
      return;
    } else if (ev.key === 'Escape') closeMenu();
    else return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    markActive();
  }

  // ---- wiring ----

  function init(st, h) {
    state = st;
    hooks = h;
    if (!state.videoThumbs) state.videoThumbs = {};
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

    var box = $('promptInput');
    box.setAttribute('aria-autocomplete', 'list');
    box.setAttribute('aria-controls', 'mentionMenu');
    box.addEventListener('keydown', onMenuKey, true);
    box.addEventListener('input', function (ev) {
      if (!(ev.detail && ev.detail.loaded)) scheduleMatch();
      updateMenu();
    });
    box.addEventListener('keyup', function (ev) {
      if (['ArrowDown', 'ArrowUp', 'Enter', 'Tab', 'Escape'].indexOf(ev.key) >= 0 && menu.open) return;
      if (ev.key === 'Escape') return;
      updateMenu();
    });
    box.addEventListener('click', updateMenu);
    box.addEventListener('blur', closeMenu);
    // Scrolling elsewhere moves the text away from the menu; the menu's own scrolling does not.
    window.addEventListener('scroll', function (ev) {
      var el = menuEl();
      if (el && ev.target && ev.target.nodeType === 1 && el.contains(ev.target)) return;
      closeMenu();
    }, true);
    window.addEventListener('resize', closeMenu);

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
    attachPreview: attachPreview,
    releaseWatched: releaseWatched,
    forget: forget,
    scheduleMatch: scheduleMatch,
    stats: stats
  };
})();
