// The workbench's start: one state record for the page, the views wired to it, then the first
// loads. __UIReady is set before any network call: signing in automatically can take tens of
// seconds, and the boot watchdog must not take that for a page that failed to start.
(function () {
  'use strict';

  var PREVIEW_CACHE_MAX = 300;
  var $ = function (id) { return document.getElementById(id); };

  var state = {
    tasks: [],
    assets: [],
    filter: 'all',
    selected: null,
    selectedType: null,
    previewCache: {},
    previewOrder: [],
    videoThumbs: {},
    taskRows: {},
    settings: { downloadDir: '', assetDir: '', autoMatch: true, notify: true },
    draft: { images: [], videos: [], audios: [] },
    slotAuto: { images: [], videos: [], audios: [] },
    autoMatchTimer: null,
    editId: null,
    models: [],
    options: null,
    image: null,
    taskFilter: { model: '', status: '' },
    sb: { entities: {} },
    t2i: {}
  };

  function host() {
    return window.host || { app: {}, caps: {}, on: function () {} };
  }

  var call = window.VlHost.call;

  // Thumbnails of local images, shared by the slots and the rows, oldest dropped first; only a
  // picture the host may hand over is kept (VlHost.imageSrc).
  function preview(path) {
    if (!path) return Promise.resolve('');
    if (Object.prototype.hasOwnProperty.call(state.previewCache, path)) {
      return Promise.resolve(state.previewCache[path]);
    }
    return call('GetAssetPreview', [path]).then(function (uri) {
      var ok = window.VlHost.imageSrc(uri);
      // A failed preview is not kept: the next render tries again.
      if (!ok) return ok;
      if (!Object.prototype.hasOwnProperty.call(state.previewCache, path)) state.previewOrder.push(path);
      state.previewCache[path] = ok;
      while (state.previewOrder.length > PREVIEW_CACHE_MAX) delete state.previewCache[state.previewOrder.shift()];
      return ok;
    }, function () { return ''; });
  }


  function start() {
    var h = host();
    var caps = h.caps || {};
    if (caps.servedByService === false) $('btnDownloadApp').hidden = true;

    var settingsLoaded = call('GetSettings').then(function (s) {
      if (!s || typeof s !== 'object') return;
      ['downloadDir', 'assetDir', 'autoMatch', 'notify'].forEach(function (k) {
        if (k in s) state.settings[k] = s[k];
      });
      if ('autoMatch' in s) $('chkAutoMatch').checked = !!s.autoMatch;
      if ('notify' in s) window.VlNotices.show(!!s.notify);
      var readOnly = typeof s.readOnly === 'string' ? s.readOnly : '';
      $('readOnlyNotice').textContent = readOnly;
      $('readOnlyNotice').hidden = !readOnly;
    }, function () {});

    var tasks = window.VlTaskList;
    var composer = window.VlComposer;
    var panel = window.VlOptionsPanel;
    var signin = window.VlSignin;

    panel.init(state, {
      slotsChanged: function () { composer.renderSlots(); },
      filterChanged: function () { tasks.render(); },
      modelsChanged: function () { tasks.render(); }
    });
    var poster = window.VlResultPoster;
    var programPosters = window.VlHost.has('ListResults') && window.VlHost.has('MakeResultPoster');
    poster.init(caps, function (text) { window.logLine(text); }, programPosters);
    window.VlGalleryView.init(caps, {
      poster: poster,
      programPosters: programPosters,
      modelLabel: function (key) { return window.VlOptions.modelLabel(state.models, key); },
      log: function (text) { window.logLine(text); },
      reloadTasks: function () { return tasks.reload(); }
    });
    var row = window.VlTaskRow;
    row.init({
      preview: preview,
      poster: poster,
      promptLimit: function (key) { return panel.promptLimit(key); },
      modelLabel: function (key) { return window.VlOptions.modelLabel(state.models, key); }
    });
    tasks.init(state, {
      row: row,
      rowWindow: window.VlRowWindow,
      poster: poster,
      edit: function (t) { composer.edit(t); },
      copyAndEdit: function (t) { composer.copyAndEdit(t); },
      forgetStoryboard: function (id) { window.VlStoryboardPanel.forget(id); },
      forgetAllStoryboard: function () { window.VlStoryboardPanel.forgetAll(); }
    });
    composer.init(state, {
      options: panel,
      preview: preview,
      reloadTasks: function () { return tasks.reload(); }
    });
    signin.init({ reloadModels: panel.reload });
    window.VlNotices.init(state, { call: call, findTask: tasks.findTask });
    var assets = window.VlAssetPanel;
    var kit = window.VlStoryboardKit;
    kit.init(state, { promptLimit: function (key) { return panel.promptLimit(key); } });
    var t2i = window.VlTextToImage;
    t2i.init(state, {
      kit: kit,
      reloadTasks: function () { return tasks.reload(); },
      refreshAssets: function () { return assets.reload(); }
    });
    window.VlStoryboardPanel.init(state, {
      kit: kit,
      t2i: t2i,
      reloadTasks: function () { return tasks.reload(); }
    });
    window.VlBatchImport.init(state, {
      kit: kit,
      reloadTasks: function () { return tasks.reload(); },
      clampedDuration: function () { return panel.clampedDuration(); }
    });
    var editor = window.VlImageEditor;
    editor.init({
      assetSaved: function (path) {
        assets.forget(path);
        assets.reload();
      }
    });
    var previews = window.VlAssetPreviews;
    previews.init(state);
    assets.init(state, {
      previews: previews,
      openEditor: function (a) { editor.open(a); }
    });
    window.VlAssetMention.init(state, {
      slotsChanged: function () { composer.renderSlots(); },
      promptChanged: function () { panel.promptChanged(); }
    });

    $('btnOpenDownload').addEventListener('click', function () {
      call('OpenFolder', [state.settings.downloadDir || '']).catch(function () {});
    });
    if (typeof h.on === 'function') {
      h.on('app:log', function (p) {
        if (p && p.text !== undefined && p.text !== null) window.logLine(String(p.text));
      });
    }

    composer.renderSlots();
    window.__UIReady = true;

    call('GetAppVersion').then(function (v) { $('appVersion').textContent = String(v || ''); }, function () {});
    Promise.all([settingsLoaded.then(assets.reload), signin.refresh(), panel.reload(), tasks.reload()]).then(function () {
      return call('AuthState').then(null, function () { return null; });
    }).then(function (s) {
      if (s && s.authed) return true;
      return call('TryAutoLogin').then(function (r) {
        if (!(r && r.ok)) return false;
        return Promise.all([signin.refresh(), panel.reload()]).then(function () { return true; });
      }, function () { return false; });
    }).then(function (authed) {
      if (!authed && window.__appView === 'studio') signin.openLogin();
      window.logLine('已就绪。登录后即可新建任务。');
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
