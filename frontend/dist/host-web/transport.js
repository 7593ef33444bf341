// Browser host, transport: same-origin requests to the service that served these pages, with the
// session in the browser's cookie, bounded in time, and the service's answers made into errors
// the pages can show. A 401 means the session is gone; the pages hear it as an auth change.
(function () {
  'use strict';

  var REQUEST_MS = 20000;

  function part(h) {
    var R = h.R, fail = h.fail;

    function request(method, path, body, opts) {
      var o = opts || {};
      var ms = o.timeoutMs || REQUEST_MS;
      var ctl = new AbortController();
      var timedOut = false;
      var kill = setTimeout(function () { timedOut = true; ctl.abort(); }, ms);
      var init = { method: method, credentials: 'same-origin', cache: 'no-store', signal: ctl.signal, headers: {} };
      if (body instanceof FormData) init.body = body;
      else if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      return fetch(path, init).then(function (res) {
        return res.text().then(function (text) { return { res: res, data: h.parseBody(text) }; });
      }, function () {
        throw timedOut ? fail('请求超时（' + Math.round(ms / 1000) + ' 秒），请稍后重试', 0)
          : fail('网络异常，请检查网络后重试', 0);
      }).then(function (r) {
        clearTimeout(kill);
        var st = r.res.status;
        // The session and history answers are how the page learns it is signed out, and a
        // refused login is no expired session: raising an auth change for them would only make
        // the page ask again.
        if (st === 401 && o.quiet401) throw fail(R.bodyErrorText(r.data) || '登录已失效，请重新登录', 401);
        if (st === 401) {
          h.authExpired();
          throw fail('登录已失效，请重新登录', 401);
        }
        if (st < 200 || st >= 300) throw fail(R.bodyErrorText(r.data) || 'HTTP ' + st, st);
        return r.data;
      }, function (err) {
        clearTimeout(kill);
        if (err && err.status !== undefined) throw err;
        throw timedOut ? fail('请求超时（' + Math.round(ms / 1000) + ' 秒），请稍后重试', 0)
          : fail('网络异常，请检查网络后重试', 0);
      });
    }

    // Reads a streamed body chunk by chunk, aborting when nothing arrives for stallMs.
    function readStream(res, ctl, stallMs, onChunk) {
      var reader = res.body.getReader();
      var stall = null;
      function arm() {
        clearTimeout(stall);
        stall = setTimeout(function () { ctl.stalled = true; ctl.abort(); }, stallMs);
      }
      function step() {
        arm();
        return reader.read().then(function (r) {
          if (r.done) { clearTimeout(stall); return; }
          onChunk(r.value);
          return step();
        });
      }
      return step().catch(function (err) {
        clearTimeout(stall);
        if (ctl.stalled) throw fail('连接超过 ' + Math.round(stallMs / 1000) + ' 秒没有数据，已中断', 0);
        throw err;
      });
    }

    // The service's token panel: same origin, the browser's session cookie; its own envelope.
    function tokenPanel(method, path, body) {
      var init = { method: method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      return fetch(path, init).then(function (res) {
        return res.text().then(function (text) { return window.VlConsole.readEnvelope(res.status, text); });
      }).then(function (env) {
        if (!env.ok) throw new Error(env.message);
        return env.data;
      });
    }

    h.request = request;
    h.readStream = readStream;
    h.tokenPanel = tokenPanel;
    return {};
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).transport = part;
})();
