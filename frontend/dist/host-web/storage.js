// Browser host, storage: drafts, assets and settings in local storage. Writes that hit the quota
// (or a browser that refuses storage) fail quietly; the data then lives in memory for this page
// only. Task edits come in bursts (typing in a prompt), so they are saved a moment later, and at
// once when the page is hidden or left.
(function () {
  'use strict';

  var KEYS = { tasks: 'vellonet.tasks.v1', assets: 'vellonet.assets.v1', settings: 'vellonet.settings.v1' };

  function store() {
    try { return window.localStorage || null; } catch (e) { return null; }
  }

  function read(name, fallback) {
    var s = store();
    if (!s) return fallback;
    try {
      var raw = s.getItem(KEYS[name]);
      if (raw === null || raw === undefined) return fallback;
      var v = JSON.parse(raw);
      if (Array.isArray(fallback) !== Array.isArray(v) || v === null || typeof v !== 'object') return fallback;
      return v;
    } catch (e) {
      return fallback;
    }
  }

  function write(name, value) {
    var s = store();
    if (!s) return false;
    try {
      s.setItem(KEYS[name], JSON.stringify(value));
      return true;
    } catch (e) {
      return false;
    }
  }

  var SAVE_DELAY_MS = 2000;

  // What the other parts keep is read through h at save time: the task list and the asset list
  // are replaced, not only changed.
  function part(h) {
    var saveTimer = null;
    function flushTasks() {
      if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
      write('tasks', h.R.draftsForStorage(h.taskList()));
    }
    h.flushTasks = flushTasks;
    h.saveTasks = function () {
      if (saveTimer !== null) return;
      saveTimer = setTimeout(flushTasks, SAVE_DELAY_MS);
    };
    h.saveAssets = function () { write('assets', h.R.boundThumbs(h.assetList())); };
    h.saveSettings = function () { write('settings', h.settings); };
    return {};
  }

  window.VlWebStorage = { KEYS: KEYS, read: read, write: write };
  (window.VlWebHostParts = window.VlWebHostParts || {}).storage = part;
})();
