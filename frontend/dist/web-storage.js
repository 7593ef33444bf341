// Browser storage for the browser host: drafts, assets and settings in local storage. Writes that
// hit the quota (or a browser that refuses storage) fail quietly; the data then lives in memory
// for this page only.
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

  window.VlWebStorage = { KEYS: KEYS, read: read, write: write };
})();
