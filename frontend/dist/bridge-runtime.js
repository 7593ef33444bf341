// The desktop host's binding and runtime objects, spoken over the local bridge: the program
// serves this file at /__bridge/runtime.js behind one line that names the bound methods and how
// files are picked (window.__velloranBridge = {names, picker}).
(function (bridge) {
  'use strict';
  var names = bridge.names || [];
  var picker = bridge.picker === 'import' ? 'import' : 'native';
  function post(path, args) {
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args)
    }).then(function (res) {
      return res.json().then(function (body) {
        if (body && typeof body.error === 'string') throw new Error(body.error);
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return body || {};
      }, function () { throw new Error('HTTP ' + res.status); });
    });
  }
  // Calls that answer later: their tickets, each with its promise's ends. The answer is asked
  // for once at once (it may be ready already), when "bridge:reply" names the ticket, and when
  // the event stream opens again (an event sent while it was down is not sent again).
  var later = {};
  function askReply(ticket) {
    post('/__bridge/reply/' + ticket, []).then(function (body) {
      var ends = later[ticket];
      if (!ends || body.pending) return;
      delete later[ticket];
      ends.resolve(body.result === undefined ? null : body.result);
    }, function (err) {
      var ends = later[ticket];
      // Unreachable (the stream's reopening asks again), or refused: only the latter is final.
      if (!ends || err instanceof TypeError) return;
      delete later[ticket];
      ends.reject(err);
    });
  }
  var watchingReplies = false;
  function call(name, args) {
    return post('/__bridge/call/' + encodeURIComponent(name), args).then(function (body) {
      if (typeof body.later !== 'string') return body.result === undefined ? null : body.result;
      if (!watchingReplies) {
        watchingReplies = true;
        runtime.EventsOn('bridge:reply', function (p) { if (p && later[p.ticket]) askReply(p.ticket); });
      }
      return new Promise(function (resolve, reject) {
        later[body.later] = { resolve: resolve, reject: reject };
        askReply(body.later);
      });
    });
  }
  var app = {};
  names.forEach(function (name) {
    app[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  var listeners = {};
  var source = null;
  var runtime = { connected: false };
  // One stream for every subscriber, opened at once so that events emitted right after the page
  // loads are not missed; the browser reconnects it by itself.
  function open() {
    if (source || typeof EventSource === 'undefined') return;
    source = new EventSource('/__bridge/events');
    source.addEventListener('open', function () {
      runtime.connected = true;
      Object.keys(later).forEach(askReply);
    });
    source.addEventListener('error', function () { runtime.connected = false; });
  }
  function deliver(name, event) {
    var payload = null;
    try { payload = JSON.parse(event.data); } catch (e) { payload = null; }
    (listeners[name] || []).slice().forEach(function (cb) {
      try { cb(payload); } catch (err) { console.error(err); }
    });
  }
  runtime.EventsOn = function (name, cb) {
    open();
    if (!listeners[name]) {
      listeners[name] = [];
      source.addEventListener(name, function (e) { deliver(name, e); });
    }
    listeners[name].push(cb);
    return function () {
      listeners[name] = (listeners[name] || []).filter(function (f) { return f !== cb; });
    };
  };
  runtime.Quit = function () { return app.Quit ? app.Quit() : Promise.resolve(null); };
  runtime.picker = picker;
  // Who tells the desktop that a task ended: the window's program itself, or in a browser the
  // page through the browser's notifications.
  runtime.notices = picker === 'native' ? 'desktop' : 'page';
  if (picker === 'import') {
    // Files picked in the browser, streamed one after another to the import route. Resolves with
    // {path, name, type} for each, in order; rejects with the first refusal's text.
    runtime.importFiles = function (files, opts) {
      var list = Array.prototype.slice.call(files || []);
      var kind = opts && opts.kind ? '&kind=' + encodeURIComponent(opts.kind) : '';
      var answers = [];
      return list.reduce(function (prev, file) {
        return prev.then(function () {
          return fetch('/__import?name=' + encodeURIComponent(file.name) + kind, {
            method: 'POST',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/octet-stream' },
            body: file
          }).then(function (res) {
            return res.json().then(function (body) {
              if (!res.ok || !body || typeof body.error === 'string') {
                throw new Error(body && typeof body.error === 'string' ? body.error : 'HTTP ' + res.status);
              }
              answers.push(body);
            }, function () { throw new Error('HTTP ' + res.status); });
          });
        });
      }, Promise.resolve()).then(function () { return answers; });
    };
  }
  open();
  window.__velloranApp = app;
  window.__velloranRuntime = runtime;
})(window.__velloranBridge || {});
