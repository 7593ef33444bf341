// What the storyboard column's panels share: the browser storage of the entity records and the
// last parse, the host functions they call, the script picker, the composer's current choices and
// the pool of assets for label lines. The workbench starts it and hands it to each panel.
(function () {
  'use strict';

  var O = window.VlOptions;
  var T = window.VlTasks;
  var KEY_LAST = 'vl_sb_last_v1';
  var KEY_RECORDS = 'vl_sb_task_entities_v1';
  var MAX_IMAGES = 9;

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;

  function host() { return window.host || { app: {} }; }
  var call = window.VlHost.call;
  var has = window.VlHost.has;
  function log(text) { window.logLine(text); }
  function msg(err) { return T.messageOf(err); }
  function importPicker() {
    var rt = window.__velloranRuntime;
    return rt && rt.picker === 'import' && typeof rt.importFiles === 'function' ? rt : null;
  }

  // ---- browser storage: failures only lose persistence ----

  function load(key) {
    try {
      var raw = window.localStorage.getItem(key);
      return raw ? JSON.parse(raw) : null;
    } catch (err) { return null; }
  }
  function save(key, value) {
    try { window.localStorage.setItem(key, JSON.stringify(value)); } catch (err) { /* private mode, full quota */ }
  }

  function records() { return state.sb.entities; }
  function setRecords(r) {
    state.sb.entities = r;
    save(KEY_RECORDS, r);
  }
  function lastResult() {
    var last = load(KEY_LAST);
    return last && last.res && Array.isArray(last.res.shots) && last.res.shots.length ? last : null;
  }

  // ---- host functions: the host record's own first, then the bound methods ----

  function storyboardFn() {
    var h = host();
    if (typeof h.parseStoryboard === 'function') return h.parseStoryboard;
    if (h.app && typeof h.app.parseStoryboard === 'function') return h.app.parseStoryboard;
    if (has('StoryboardParse')) {
      return function (req) { return call('StoryboardParse', [req.script, req.durationMode, req.quality]); };
    }
    return null;
  }
  function imageFn() {
    var h = host();
    if (typeof h.generateImage === 'function') return h.generateImage;
    if (h.app && typeof h.app.generateImage === 'function') return h.app.generateImage;
    if (has('GenerateImage')) return function (req) { return call('GenerateImage', [req]); };
    return null;
  }
  function ensureFn() {
    var h = host();
    if (typeof h.ensureAssetDir === 'function') return h.ensureAssetDir;
    if (has('EnsureAssetDir')) return function () { return call('EnsureAssetDir'); };
    return null;
  }

  // ---- choosing a script: a native dialog, or in a plain browser a file imported by the server ----

  var pendingScript = null;

  function pickScript() {
    var rt = importPicker();
    if (rt) {
      return new Promise(function (resolve, reject) {
        pendingScript = { resolve: resolve, reject: reject };
        var input = $('scriptFileInput');
        input.value = '';
        input.click();
      });
    }
    return call('OpenStoryboardFile').then(function (p) { return typeof p === 'string' ? p : ''; });
  }

  function onScriptChosen() {
    var input = $('scriptFileInput');
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';
    var waiting = pendingScript;
    pendingScript = null;
    if (!waiting) return;
    if (!files.length) {
      waiting.resolve('');
      return;
    }
    Promise.resolve().then(function () { return importPicker().importFiles([files[0]], { kind: 'script' }); })
      .then(function (items) { waiting.resolve(items && items[0] && items[0].path ? items[0].path : ''); }, waiting.reject);
  }

  // ---- the composer's current choices ----

  function composerChoice() {
    var model = $('optModel').value;
    return {
      model: model,
      aspectRatio: $('optAspect').value,
      resolution: $('optResolution').value,
      clamp: function (secs) { return O.clampDuration(state.models, state.options, model, secs); },
      limit: hooks.promptLimit(model)
    };
  }

  // The pool for label lines: the library plus the files beside a local script.
  function assetPool(path) {
    var pool = state.assets.slice();
    if (!path || /^web\//.test(path)) return Promise.resolve(pool);
    var cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    if (cut <= 0) return Promise.resolve(pool);
    return call('ScanAssetDir', [path.slice(0, cut)]).then(function (items) {
      var known = {};
      pool.forEach(function (a) { known[a.path] = true; });
      var extra = (Array.isArray(items) ? items : []).filter(function (a) { return a && a.path && !known[a.path]; });
      if (extra.length) log('自动匹配: 扫描剧本目录素材 ' + extra.length + ' 项');
      return pool.concat(extra);
    }, function () { return pool; });
  }

  // hooks.promptLimit(model): the prompt's character limit for a model.
  function init(st, h) {
    state = st;
    hooks = h;
    var stored = load(KEY_RECORDS);
    state.sb.entities = stored && typeof stored === 'object' ? stored : {};
    $('scriptFileInput').addEventListener('change', onScriptChosen);
  }

  window.VlStoryboardKit = {
    init: init,
    MAX_IMAGES: MAX_IMAGES,
    call: call,
    has: has,
    log: log,
    msg: msg,
    load: load,
    save: save,
    records: records,
    setRecords: setRecords,
    lastResult: lastResult,
    storyboardFn: storyboardFn,
    imageFn: imageFn,
    ensureFn: ensureFn,
    pickScript: pickScript,
    composerChoice: composerChoice,
    assetPool: assetPool
  };
})();
