// Browser host, storage. Assets and settings live in local storage; writes that hit the quota (or a
// browser that refuses storage) fail quietly and the data then lives in memory for this page only.
//
// Tasks live in IndexedDB, one record per task, because several tabs share them: a tab writes only
// the tasks it changed (never its whole list over another tab's), and a number is taken in the
// same transaction that reads the highest one, so two tabs never hand out the same number. Local
// storage offers neither (each tab reads its own copy, refreshed whenever the browser gets to it).
// Other tabs hear which tasks changed on a broadcast channel and read them back. Where IndexedDB is
// missing, the tasks fall back to one list in local storage, as kept by earlier versions.
//
// Task edits come in bursts (typing in a prompt), so they are saved a moment later, and at once
// when the page is hidden or left.
(function () {
  'use strict';

  var KEYS = { tasks: 'vellonet.tasks.v1', assets: 'vellonet.assets.v1', settings: 'vellonet.settings.v1' };
  var DB_NAME = 'vellonet';
  var CHANNEL = 'vellonet.tasks';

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

  function remove(name) {
    var s = store();
    try { if (s) s.removeItem(KEYS[name]); } catch (e) { /* nothing kept to remove */ }
  }

  function validRecord(t) { return !!t && typeof t === 'object' && Number(t.id) > 0 && Math.floor(t.id) === t.id; }

  // The database, or null where there is none. The drafts an earlier version kept in local storage
  // move into it when it is first made.
  function openDb() {
    return new Promise(function (resolve) {
      var idb = null;
      try { idb = window.indexedDB || null; } catch (e) { idb = null; }
      if (!idb) { resolve(null); return; }
      var rq, moved = false;
      try { rq = idb.open(DB_NAME, 1); } catch (e) { resolve(null); return; }
      rq.onupgradeneeded = function () {
        var db = rq.result;
        var tasks = db.createObjectStore('tasks', { keyPath: 'id' });
        db.createObjectStore('meta');
        read('tasks', []).filter(validRecord).forEach(function (t) { tasks.put(t); });
        moved = true;
      };
      rq.onsuccess = function () {
        if (moved) remove('tasks');
        resolve(rq.result);
      };
      rq.onerror = function () { resolve(null); };
    });
  }

  // Runs fn(transaction, out) and answers out.value once the transaction has committed.
  function transact(db, stores, mode, fn) {
    return new Promise(function (resolve, reject) {
      var tx;
      try { tx = db.transaction(stores, mode); } catch (e) { reject(e); return; }
      var out = { value: undefined };
      tx.oncomplete = function () { resolve(out.value); };
      tx.onerror = tx.onabort = function () { reject(tx.error || new Error('任务保存失败')); };
      fn(tx, out);
    });
  }

  // A record is a plain copy: what a task holds in memory may not all be storable.
  function record(t, now) {
    var r = JSON.parse(JSON.stringify(t));
    r.saved_at = now;
    return r;
  }

  function idbTasks(db) {
    return {
      load: function () {
        return transact(db, ['tasks'], 'readonly', function (tx, out) {
          var rq = tx.objectStore('tasks').getAll();
          rq.onsuccess = function () { out.value = rq.result.filter(validRecord); };
        });
      },
      get: function (id) {
        return transact(db, ['tasks'], 'readonly', function (tx, out) {
          var rq = tx.objectStore('tasks').get(Number(id));
          rq.onsuccess = function () { out.value = validRecord(rq.result) ? rq.result : null; };
        });
      },
      write: function (puts, dels) {
        var now = Date.now();
        return transact(db, ['tasks'], 'readwrite', function (tx) {
          var os = tx.objectStore('tasks');
          puts.forEach(function (t) { os.put(record(t, now)); });
          dels.forEach(function (id) { os.delete(Number(id)); });
        });
      },
      // Numbers the task above every number any tab has used and stores it, in one transaction.
      create: function (t, least) {
        return transact(db, ['tasks', 'meta'], 'readwrite', function (tx, out) {
          var meta = tx.objectStore('meta'), os = tx.objectStore('tasks');
          var next = meta.get('next');
          next.onsuccess = function () {
            var last = os.openCursor(null, 'prev');
            last.onsuccess = function () {
              var top = last.result ? Number(last.result.key) || 0 : 0;
              var n = Math.max(Number(next.result) || 1, top + 1, least || 1);
              t.id = n;
              os.put(record(t, Date.now()));
              meta.put(n + 1, 'next');
              out.value = n;
            };
          };
        });
      }
    };
  }

  // Without IndexedDB: the kept tasks as one list, written whole from this tab's memory.
  function listTasks(h) {
    return {
      load: function () { return Promise.resolve(read('tasks', []).filter(validRecord)); },
      get: function (id) {
        var t = h.findTask(id);
        return Promise.resolve(t ? JSON.parse(JSON.stringify(t)) : null);
      },
      write: function () {
        write('tasks', h.R.storedTasks(h.taskList()));
        return Promise.resolve();
      },
      create: function (t, least) {
        t.id = least;
        return Promise.resolve(least);
      }
    };
  }

  var SAVE_DELAY_MS = 2000;

  // What the other parts keep is read through h at save time: the task list and the asset list
  // are replaced, not only changed.
  function part(h) {
    var backend = openDb().then(function (db) { return db ? idbTasks(db) : listTasks(h); });
    var channel = null;
    try { channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null; } catch (e) { channel = null; }
    var listeners = [];
    if (channel) {
      channel.onmessage = function (ev) {
        var ids = ev.data && Array.isArray(ev.data.ids) ? ev.data.ids : [];
        if (ids.length) listeners.forEach(function (fn) { fn(ids); });
      };
    }
    function told(ids) {
      if (channel && ids.length) { try { channel.postMessage({ ids: ids }); } catch (e) { /* no other tab to tell */ } }
    }

    var dirty = Object.create(null);
    var saveTimer = null;

    // Writes every task changed since the last write: kept ones as they are now, those gone from
    // the list deleted. A task neither kept nor gone was never stored.
    function flushTasks() {
      if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
      var ids = Object.keys(dirty).map(Number);
      if (!ids.length) return Promise.resolve();
      dirty = Object.create(null);
      var puts = [], dels = [];
      ids.forEach(function (id) {
        var t = h.findTask(id);
        if (!t) dels.push(id);
        else if (h.R.kept(t)) puts.push(t);
      });
      return backend.then(function (b) { return b.write(puts, dels); }).then(function () {
        told(puts.map(function (t) { return t.id; }).concat(dels));
      }, function (err) {
        h.log('任务保存失败:' + h.R.errorText(err));
      });
    }
    function mark(list) {
      [].concat(list).forEach(function (t) {
        var id = t && typeof t === 'object' ? t.id : t;
        if (Number(id) > 0) dirty[Number(id)] = true;
      });
    }

    h.flushTasks = flushTasks;
    // Marks tasks (or numbers) changed; they are written a moment later.
    h.saveTasks = function (list) {
      mark(list);
      if (saveTimer !== null) return;
      saveTimer = setTimeout(flushTasks, SAVE_DELAY_MS);
    };
    // Marks them and writes now; answers once they are stored.
    h.storeTasks = function (list) {
      mark(list);
      return flushTasks();
    };
    h.unsaved = function (id) { return !!dirty[Number(id)]; };
    h.taskStore = {
      load: function () { return backend.then(function (b) { return b.load(); }); },
      get: function (id) { return backend.then(function (b) { return b.get(id); }); },
      create: function (t, least) {
        return backend.then(function (b) { return b.create(t, least); }).then(function (id) { told([id]); return id; });
      },
      remove: function (ids) {
        if (!ids.length) return Promise.resolve();
        return backend.then(function (b) { return b.write([], ids); }).then(function () { told(ids); });
      },
      onRemote: function (fn) { listeners.push(fn); }
    };
    // One holder at a time across every tab of this site; fn gets false when `ifAvailable` asked
    // and another holds it. Without the browser's locks, this tab alone is kept in order.
    h.lock = function (name, opts, fn) {
      var locks = null;
      try { locks = typeof navigator !== 'undefined' && navigator.locks ? navigator.locks : null; } catch (e) { locks = null; }
      if (!locks) return Promise.resolve().then(function () { return fn(true); });
      return locks.request(name, opts || {}, function (lock) { return fn(!!lock); });
    };
    h.saveAssets = function () { write('assets', h.R.boundThumbs(h.assetList())); };
    h.saveSettings = function () { write('settings', h.settings); };
    return {};
  }

  window.VlWebStorage = { KEYS: KEYS, read: read, write: write };
  (window.VlWebHostParts = window.VlWebHostParts || {}).storage = part;
})();
