// Browser host, polling: the state of every task the service is working on, asked in a worker
// (a hidden tab's timers are slowed; a worker's are not) or, where no worker runs, by the page.
(function () {
  'use strict';

  var POLL_FETCH_MS = 15000;

  function part(h) {
    var R = h.R, W = h.W;
    var failures = R.createFailureCounter();
    var worker = null, pageTimer = null, pagePolling = false;

    function watchList() {
      return h.taskList().filter(R.followed).map(function (t) { return { id: t.id, task_id: t.task_id }; });
    }
    function interval() { return R.pollInterval(h.clientPolicy()); }
    function sendWatch() {
      if (worker) {
        try { worker.postMessage({ type: 'watch', items: watchList(), intervalMs: interval() }); return; } catch (e) { toPagePolling(); }
      }
      if (pageTimer !== null) armPagePoll();
    }

    function handleResult(id, code, text, error) {
      var t = h.findTask(id);
      if (!t || !R.followed(t)) { sendWatch(); return; }
      if (code === 401) { h.authFromPoll(); return; }
      if (code === 0) { countFailure(t, error || '网络异常'); return; }
      if (code === 400 || code === 404) {
        failures.ok(t.id);
        t.status = W.FAILED;
        t.error_msg = t.errorMsg = '服务端查无此任务（可能已过期或不属于当前账号），请重新提交';
        h.log('[任务#' + t.id + '] 服务端查无此任务，已停止轮询');
        h.saveTasks(t);
        sendWatch();
        h.changed();
        return;
      }
      if (code < 200 || code >= 300) { countFailure(t, 'HTTP ' + code); return; }
      failures.ok(t.id);
      h.authSettled();
      var patch = R.applyJob(t, h.parseBody(text));
      if (!patch) return;
      Object.assign(t, patch);
      h.emit('task:progress', { id: t.id, status: t.status, progress: t.progress });
      h.saveTasks(t);
      if (!R.isActive(t.status)) sendWatch();
      h.changed();
    }
    function countFailure(t, msg) {
      if (failures.fail(t.id)) h.log('[任务#' + t.id + '] 状态查询连续失败:' + msg + '（仍在重试）');
    }

    function pagePass() {
      if (pagePolling) return;
      var list = watchList();
      if (!list.length) return;
      pagePolling = true;
      Promise.all(list.map(function (e) {
        var ctl = new AbortController();
        var kill = setTimeout(function () { ctl.abort(); }, POLL_FETCH_MS);
        return fetch('/v1/videos/' + encodeURIComponent(e.task_id), { credentials: 'same-origin', cache: 'no-store', signal: ctl.signal })
          .then(function (res) { return res.text().then(function (tx) { return { code: res.status, text: tx }; }); })
          .then(function (r) { clearTimeout(kill); handleResult(e.id, r.code, r.text); },
            function (err) { clearTimeout(kill); handleResult(e.id, 0, '', (err && err.message) || ''); });
      })).then(function () { pagePolling = false; });
    }
    function armPagePoll() {
      clearInterval(pageTimer);
      pageTimer = setInterval(pagePass, interval());
    }
    function toPagePolling() {
      if (worker) { try { worker.terminate(); } catch (e) { /* already gone */ } }
      worker = null;
      if (pageTimer === null) armPagePoll();
      pagePass();
    }

    h.sendWatch = sendWatch;
    h.startPolling = function () {
      try {
        // Relative, like every other script reference, so that a versioned UI pack uses its own copy.
        worker = new Worker(new URL('poll-worker.js', document.baseURI).href);
        worker.onmessage = function (ev) {
          var m = ev.data || {};
          if (m.type === 'result') handleResult(m.id, m.code, m.text, m.error);
        };
        worker.onerror = function () { toPagePolling(); };
      } catch (e) {
        worker = null;
        toPagePolling();
        return;
      }
      sendWatch();
    };
    // A page coming back to the front asks at once when it polls itself; a worker kept asking.
    h.pollNow = function () { if (!worker) pagePass(); };
    return {};
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).polling = part;
})();
