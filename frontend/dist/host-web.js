// Browser host: the backend operations over same-origin requests to the service that served these
// pages, files the user picks in this page and local storage. The session is the service's cookie;
// no script here sees a credential or a service address. Only registers a factory;
// host-selector.js decides whether it is used.
//
// The work is done by the parts under host-web/, one concern each (transport, storage, tasks and
// their submission, polling, assets, account, the service's makers). Each part gets the shared
// pieces below and adds what the others need to them; the methods it returns are the host's.
(function () {
  'use strict';

  var PARTS = ['transport', 'storage', 'tasks', 'polling', 'assets', 'account', 'makers'];

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function fail(msg, status) {
    var e = new Error(msg);
    if (status !== undefined) e.status = status;
    return e;
  }
  function parseBody(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }
  function after(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function create() {
    var handlers = Object.create(null);
    // Set once a poll answer said the session is gone; later 401s of the same burst stay quiet
    // until a poll succeeds again or the user signs in or out.
    var authLost = false;

    function emit(name, payload) {
      (handlers[name] || []).slice().forEach(function (fn) {
        try { fn(payload); } catch (err) { console.error('[host] 事件 ' + name + ' 处理出错', err); }
      });
    }
    function on(name, cb) {
      if (typeof cb !== 'function') return;
      (handlers[name] = handlers[name] || []).push(cb);
    }
    function authChanged() { emit('auth:changed', null); }

    var h = {
      R: window.VlWebHost,
      W: window.VlTasks.WORDS,
      store: window.VlWebStorage,
      str: str,
      fail: fail,
      parseBody: parseBody,
      after: after,
      emit: emit,
      log: function (text) { emit('app:log', { text: text }); },
      changed: function () { emit('tasks:changed', null); },
      authChanged: authChanged,
      authExpired: function () {
        authLost = true;
        authChanged();
      },
      authFromPoll: function () {
        if (authLost) return;
        authLost = true;
        authChanged();
      },
      authSettled: function () { authLost = false; }
    };

    var app = {
      // Nothing of the desktop's to open, quit or roll back in a browser.
      OpenFolder: function () { return Promise.resolve(); },
      Quit: function () { return Promise.resolve(); },
      UIRollback: function () { return Promise.resolve(false); }
    };
    PARTS.forEach(function (name) { Object.assign(app, window.VlWebHostParts[name](h)); });

    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'hidden') { h.flushTasks(); return; }
      h.loadHistory();
      h.pollNow();
    });
    window.addEventListener('pagehide', h.flushTasks);
    window.addEventListener('beforeunload', h.flushTasks);

    h.startPolling();
    h.loadHistory();
    h.getModels();

    return {
      app: app,
      on: on,
      caps: {
        kind: 'web',
        nativeDialog: false,
        localFs: false,
        diskDownload: false,
        credentialStore: false,
        quit: false,
        events: 'poll',
        servedByService: true,
        uiPacks: false,
        editorWindow: false,
        programNotices: false,
        revealFile: false
      }
    };
  }

  window.__hostWeb = { create: create };
})();
