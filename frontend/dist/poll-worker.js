// Follows submitted tasks from a dedicated worker: a hidden tab slows the page's own timers to
// about once a minute, a worker's are left alone. It only fetches and hands the raw answers back;
// the page owns every status rule.
(function (scope) {
  'use strict';

  var DEFAULT_MS = 2000, MIN_MS = 500, MAX_MS = 60000, REQUEST_MS = 15000;

  function nextInterval(current, wanted) {
    if (typeof wanted === 'number' && isFinite(wanted) && wanted >= MIN_MS) return Math.min(wanted, MAX_MS);
    return current;
  }

  // env: fetch, setTimeout, clearTimeout, AbortController, post(message).
  function createPoller(env) {
    var items = [];
    var interval = DEFAULT_MS;
    var timer = null;

    function query(entry) {
      var ctl = new env.AbortController();
      var kill = env.setTimeout(function () { ctl.abort(new Error('请求超时（15 秒）')); }, REQUEST_MS);
      var hung = new Promise(function (resolve, reject) {
        ctl.signal.addEventListener('abort', function () {
          reject(ctl.signal.reason instanceof Error ? ctl.signal.reason : new Error('请求超时（15 秒）'));
        });
      });
      var req;
      try {
        req = Promise.resolve(env.fetch('/v1/videos/' + encodeURIComponent(entry.task_id), {
          credentials: 'same-origin', cache: 'no-store', signal: ctl.signal
        }));
      } catch (err) {
        req = Promise.reject(err);
      }
      req = req.then(function (res) {
        return res.text().then(function (text) { return { code: res.status, text: text }; });
      });
      // A fetch that ignores its signal still ends the wait at the deadline.
      return Promise.race([req, hung]).then(function (r) {
        env.clearTimeout(kill);
        env.post({ type: 'result', id: entry.id, code: r.code, text: r.text });
      }, function (err) {
        env.clearTimeout(kill);
        env.post({ type: 'result', id: entry.id, code: 0, error: (err && err.message) || String(err) });
      });
    }

    function pass() {
      return Promise.all(items.slice().map(query));
    }

    function tick() {
      timer = env.setTimeout(tick, interval);
      pass();
    }

    function stop() {
      if (timer !== null) env.clearTimeout(timer);
      timer = null;
    }

    function onMessage(msg) {
      if (!msg || msg.type !== 'watch') return;
      items = Array.isArray(msg.items) ? msg.items.filter(function (e) { return e && e.task_id; }) : [];
      interval = nextInterval(interval, msg.intervalMs);
      stop();
      if (items.length) tick();
    }

    return {
      onMessage: onMessage,
      state: function () { return { items: items.slice(), interval: interval, timer: timer !== null }; }
    };
  }

  var api = { createPoller: createPoller, nextInterval: nextInterval, REQUEST_MS: REQUEST_MS };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else if (typeof scope.postMessage === 'function' && typeof scope.importScripts === 'function') {
    var poller = createPoller({
      fetch: scope.fetch.bind(scope),
      setTimeout: scope.setTimeout.bind(scope),
      clearTimeout: scope.clearTimeout.bind(scope),
      AbortController: scope.AbortController,
      post: function (m) { scope.postMessage(m); }
    });
    scope.onmessage = function (ev) { poller.onMessage(ev.data); };
  }
})(typeof self !== 'undefined' ? self : globalThis);
