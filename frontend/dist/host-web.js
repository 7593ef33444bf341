// Browser host: the backend operations over same-origin requests to the service that served these
// pages, files the user picks in this page and local storage. The session is the service's cookie;
// no script here sees a credential or a service address. Only registers a factory;
// host-selector.js decides whether it is used.
(function () {
  'use strict';

  var R = window.VlWebHost;
  var W = window.VlTasks.WORDS;
  var S = window.VlWebStorage;

  var REQUEST_MS = 20000;
  // Uploads carry whole videos; at a modest uplink tens of megabytes need minutes, not seconds.
  var UPLOAD_MS = 300000;
  // Streams and downloads can legitimately last long, so they are cut when they stall rather than
  // after a total: the storyboard model may think for a while before its first token (90 s of
  // silence), a video download that receives nothing for 60 s is dead. A generated image is a few
  // megabytes from a CDN; 60 s in total is ample.
  var STREAM_STALL_MS = 90000;
  var DOWNLOAD_STALL_MS = 60000;
  var IMAGE_FETCH_MS = 60000;
  var MODELS_TTL_MS = 60000;
  var SAVE_DELAY_MS = 2000;
  var THUMB_SIDE = 128, THUMB_QUALITY = 0.62, THUMB_SOURCE_MAX = 30 * 1024 * 1024;
  var LOCAL_DIR = '浏览器本地';
  var ACCEPT_MEDIA = 'image/*,video/*,audio/*';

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
    var savedTasks = S.read('tasks', []);
    var tasks = R.draftsForStorage(savedTasks).map(function (t) { return Object.assign({}, t, { readonly: false }); });
    var nextNumber = tasks.reduce(function (m, t) { return Math.max(m, Number(t.id) || 0); }, 0) + 1;
    var files = Object.create(null);     // page-made path -> File
    var texts = Object.create(null);     // page-made path -> script text
    var previews = Object.create(null);  // page-made path -> object URL
    var assets = S.read('assets', []).filter(function (a) { return a && a.path; });
    var settings = Object.assign({ downloadDir: '浏览器下载目录', assetDir: '', autoMatch: true, notify: true }, S.read('settings', {}));
    var models = null, modelsAt = 0, client = {};
    var submitting = Object.create(null);
    var failures = R.createFailureCounter();
    var worker = null, pageTimer = null, pagePolling = false;
    var historyLoad = null;
    var saveTimer = null;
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
    function log(text) { emit('app:log', { text: text }); }
    function changed() { emit('tasks:changed', null); }
    function authChanged() { emit('auth:changed', null); }
    function authFromPoll() {
      if (authLost) return;
      authLost = true;
      authChanged();
    }
    function authSettled() { authLost = false; }

    // ---- requests ------------------------------------------------------------------------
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
        return res.text().then(function (text) { return { res: res, data: parseBody(text) }; });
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
          authLost = true;
          authChanged();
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

    // ---- storage -------------------------------------------------------------------------
    function flushTasks() {
      if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
      S.write('tasks', R.draftsForStorage(tasks));
    }
    function saveTasks() {
      if (saveTimer !== null) return;
      saveTimer = setTimeout(flushTasks, SAVE_DELAY_MS);
    }
    function saveAssets() { S.write('assets', R.boundThumbs(assets)); }
    function saveSettings() { S.write('settings', settings); }

    // ---- tasks ---------------------------------------------------------------------------
    function find(id) {
      var n = Number(id);
      for (var i = 0; i < tasks.length; i++) if (tasks[i].id === n) return tasks[i];
      return null;
    }
    function view(t) {
      var v = Object.assign({}, t);
      ['images', 'videos', 'audios'].forEach(function (k) { v[k] = (t[k] || []).slice(); });
      return v;
    }
    function setError(t, text) { t.error_msg = t.errorMsg = text; }
    function refs(t) { return [].concat(t.images || [], t.videos || [], t.audios || []); }

    function applyRequest(t, req) {
      var q = req || {};
      t.prompt = str(q.prompt).trim();
      ['images', 'videos', 'audios'].forEach(function (k) {
        // A set, as on the desktop: a doubled path would count against the model's limit twice.
        if (Array.isArray(q[k])) {
          t[k] = q[k].map(str).filter(function (p, i, all) { return p && all.indexOf(p) === i; });
        }
        else if (!t[k]) t[k] = [];
      });
      // The pages send the task request in its own spelling (aspectRatio); the view's is aspect_ratio.
      var fields = { aspect_ratio: ['aspectRatio', 'aspect_ratio'], resolution: ['resolution'], duration: ['duration'], model: ['model'] };
      Object.keys(fields).forEach(function (k) {
        fields[k].forEach(function (src) {
          if (q[src] !== undefined && q[src] !== null && str(q[src]) !== '') t[k] = str(q[src]);
        });
      });
    }

    // ---- polling -------------------------------------------------------------------------
    function watchList() {
      return tasks.filter(R.followed).map(function (t) { return { id: t.id, task_id: t.task_id }; });
    }
    function interval() { return R.pollInterval(client); }
    function sendWatch() {
      if (worker) {
        try { worker.postMessage({ type: 'watch', items: watchList(), intervalMs: interval() }); return; } catch (e) { toPagePolling(); }
      }
      if (pageTimer !== null) armPagePoll();
    }

    function handleResult(id, code, text, error) {
      var t = find(id);
      if (!t || !R.followed(t)) { sendWatch(); return; }
      if (code === 401) { authFromPoll(); return; }
      if (code === 0) { countFailure(t, error || '网络异常'); return; }
      if (code === 400 || code === 404) {
        failures.ok(t.id);
        t.status = W.FAILED;
        setError(t, '服务端查无此任务（可能已过期或不属于当前账号），请重新提交');
        log('[任务#' + t.id + '] 服务端查无此任务，已停止轮询');
        saveTasks();
        sendWatch();
        changed();
        return;
      }
      if (code < 200 || code >= 300) { countFailure(t, 'HTTP ' + code); return; }
      failures.ok(t.id);
      authSettled();
      var patch = R.applyJob(t, parseBody(text));
      if (!patch) return;
      Object.assign(t, patch);
      emit('task:progress', { id: t.id, status: t.status, progress: t.progress });
      saveTasks();
      if (!R.isActive(t.status)) sendWatch();
      changed();
    }
    function countFailure(t, msg) {
      if (failures.fail(t.id)) log('[任务#' + t.id + '] 状态查询连续失败:' + msg + '（仍在重试）');
    }

    function pagePass() {
      if (pagePolling) return;
      var list = watchList();
      if (!list.length) return;
      pagePolling = true;
      Promise.all(list.map(function (e) {
        var ctl = new AbortController();
        var kill = setTimeout(function () { ctl.abort(); }, 15000);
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
    function startPolling() {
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
    }

    // ---- history -------------------------------------------------------------------------
    function loadHistory() {
      if (historyLoad) return historyLoad;
      historyLoad = request('GET', '/bff/tasks?limit=200', undefined, { quiet401: true }).then(function (data) {
        var items = data && Array.isArray(data.items) ? data.items : [];
        var m = R.mergeHistory(tasks, items, nextNumber);
        tasks = m.tasks;
        nextNumber = Math.max(nextNumber, m.next);
        sendWatch();
        changed();
      }, function (err) {
        if (err && (err.status === 401 || err.status === 503)) return;
        log('历史任务加载失败:' + R.errorText(err));
      }).then(function () { historyLoad = null; });
      return historyLoad;
    }

    // ---- assets --------------------------------------------------------------------------
    function kindOfFile(f) {
      // The asset rules load after the selector; by the time a file is picked they are there.
      var k = window.VlAssets ? window.VlAssets.kindOf(f.name) : '';
      if (k) return k;
      var t = str(f.type);
      if (/^image\//.test(t)) return 'image';
      if (/^video\//.test(t)) return 'video';
      if (/^audio\//.test(t)) return 'audio';
      return '';
    }
    function findAsset(path) {
      for (var i = 0; i < assets.length; i++) if (assets[i].path === path) return assets[i];
      return null;
    }
    function thumbnail(file) {
      if (!/^image\//.test(file.type) || file.size > THUMB_SOURCE_MAX) return Promise.resolve('');
      return new Promise(function (resolve) {
        var url = URL.createObjectURL(file);
        var img = new Image();
        img.onload = function () {
          try {
            var scale = Math.min(1, THUMB_SIDE / Math.max(img.naturalWidth, img.naturalHeight, 1));
            var c = document.createElement('canvas');
            c.width = Math.max(1, Math.round(img.naturalWidth * scale));
            c.height = Math.max(1, Math.round(img.naturalHeight * scale));
            c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
            var d = c.toDataURL('image/jpeg', THUMB_QUALITY);
            resolve(d.length < R.THUMB_MAX ? d : '');
          } catch (e) { resolve(''); }
          URL.revokeObjectURL(url);
        };
        img.onerror = function () { URL.revokeObjectURL(url); resolve(''); };
        img.src = url;
      });
    }
    function register(list) {
      var added = [];
      var chain = Promise.resolve();
      list.forEach(function (f) {
        var kind = kindOfFile(f);
        if (!kind) return;
        var same = assets.filter(function (a) { return a.name === f.name && a.size === f.size; })[0];
        if (same) {
          // Picked again after a reload, which keeps the record but not the file: the file comes
          // back to it, so references to it work again. One still at hand is the same asset.
          if (files[same.path]) return;
          chain = chain.then(function () {
            files[same.path] = f;
            added.push(same);
          });
          return;
        }
        chain = chain.then(function () {
          var path = 'web/' + R.randomId() + '/' + f.name;
          files[path] = f;
          var entry = { path: path, name: f.name, type: kind, size: f.size, addedAt: Date.now() };
          assets.push(entry);
          added.push(entry);
          if (kind !== 'image') return;
          return thumbnail(f).then(function (d) { if (d) entry.thumb = d; });
        });
      });
      return chain.then(function () {
        if (added.length) {
          settings.assetDir = LOCAL_DIR;
          saveAssets();
          saveSettings();
        }
        return added;
      });
    }
    function pickFiles(accept, multiple) {
      return new Promise(function (resolve) {
        var input = document.createElement('input');
        input.type = 'file';
        input.accept = accept;
        input.multiple = !!multiple;
        input.hidden = true;
        var done = false;
        function finish(list) {
          if (done) return;
          done = true;
          window.removeEventListener('focus', onFocus);
          input.remove();
          resolve(list);
        }
        // A cancelled dialog fires no change event; the window getting focus back is the sign.
        function onFocus() { setTimeout(function () { finish([]); }, 800); }
        input.addEventListener('change', function () { finish(Array.prototype.slice.call(input.files || [])); });
        window.addEventListener('focus', onFocus);
        document.body.appendChild(input);
        input.click();
      });
    }
    function readDataURL(file) {
      return new Promise(function (resolve, reject) {
        var fr = new FileReader();
        fr.onload = function () { resolve(String(fr.result)); };
        fr.onerror = function () { reject(fail('读取文件失败')); };
        fr.readAsDataURL(file);
      });
    }
    function sha256(file) {
      var subtle = window.isSecureContext && window.crypto && window.crypto.subtle;
      if (!subtle || typeof file.arrayBuffer !== 'function') return Promise.resolve('');
      return file.arrayBuffer().then(function (buf) { return subtle.digest('SHA-256', buf); }).then(function (h) {
        return Array.prototype.map.call(new Uint8Array(h), function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
      }, function () { return ''; });
    }

    function upload(path) {
      var a = findAsset(path);
      var f = files[path];
      var name = a ? a.name : path.split('/').pop();
      if (!f) {
        if (a && a.assetId) return Promise.resolve(a.assetId);
        return Promise.reject(fail('素材已失效,请重新选择:' + name));
      }
      var hash = a && a.sha256 ? Promise.resolve(a.sha256) : sha256(f).then(function (h) {
        if (h && a) { a.sha256 = h; saveAssets(); }
        return h;
      });
      return hash.then(function (h) {
        if (!h) return '';
        return request('POST', '/up/check', { sha256: h }).then(function (r) {
          return r && r.exists && r.assetId ? str(r.assetId) : '';
        }, function () { return ''; });
      }).then(function (known) {
        if (known) return known;
        var last = '';
        function attempt(n) {
          var fd = new FormData();
          fd.append('file', f, name);
          return request('POST', '/up/', fd, { timeoutMs: UPLOAD_MS }).then(function (r) {
            if (!r || !r.assetId) throw fail('服务器未返回素材编号');
            return str(r.assetId);
          }).catch(function (err) {
            last = R.errorText(err);
            if (n >= 3) throw fail('素材上传失败:' + name + '(' + last + ')');
            return after(n * 1000).then(function () { return attempt(n + 1); });
          });
        }
        return attempt(1);
      }).then(function (id) {
        if (a && a.assetId !== id) { a.assetId = id; saveAssets(); }
        return id;
      });
    }

    function modelOf(name) {
      var list = (models && models.models) || [];
      for (var i = 0; i < list.length; i++) if (list[i] && (list[i].model === name || list[i].id === name)) return list[i];
      return null;
    }

    function authState() {
      return request('GET', '/bff/session', undefined, { quiet401: true }).then(function (d) {
        d = d || {};
        return { authed: !!d.loggedIn, account: str(d.name), balance: Number(d.balance) || 0 };
      }, function () { return { authed: false, account: '', balance: 0 }; });
    }

    function getModels() {
      if (models && Date.now() - modelsAt < MODELS_TTL_MS) return Promise.resolve(models);
      return request('GET', '/caps').then(function (d) {
        d = d || {};
        client = d.client && typeof d.client === 'object' ? d.client : {};
        models = { models: d.models || [], options: d.options || {}, image: client.image || {} };
        modelsAt = Date.now();
        sendWatch();
        return models;
      }, function () { return models || { models: [], options: {}, image: {} }; });
    }

    function submit(id) {
      var t = find(id);
      if (!t) return Promise.reject(fail('任务不存在'));
      if (submitting[t.id]) return Promise.resolve();
      var n = refs(t).length;
      function refuse(text, logText, failText, toDraft) {
        if (toDraft) t.status = W.DRAFT;
        setError(t, text);
        log('[任务#' + t.id + '] ' + (logText || text));
        changed();
        return Promise.reject(fail(failText || text));
      }
      if (!n) return refuse('请至少上传 1 个参考素材后再提交', '没有参考素材，已拦截提交', '', true);
      submitting[t.id] = true;
      return getModels().then(function () {
        var m = modelOf(t.model) || {};
        var byDur = m.maxReferenceByDuration || {};
        var limit = byDur[t.duration] !== undefined ? Number(byDur[t.duration]) : Number(m.maxReference);
        if (limit > 0 && n > limit) return refuse('当前时长档位最多 ' + limit + ' 个参考素材(当前 ' + n + ' 个),请精简后重试');
        var chars = R.codePoints(t.prompt);
        if (m.maxPromptChars > 0 && chars > m.maxPromptChars) return refuse('提示词超过 ' + m.maxPromptChars + ' 字(当前 ' + chars + ' 字),请精简后重试');
        return authState().then(function (st) {
          if (!st.authed) return refuse('未登录或登录已失效', '未登录或登录已失效，请点右上角「登录」后再提交', '未登录或登录已失效，请先登录');
          t.status = W.SUBMITTING;
          t.progress = 0;
          setError(t, '');
          log('[任务#' + t.id + '] 开始上传素材...');
          changed();
          var ids = { images: [], videos: [], audios: [] };
          var chain = Promise.resolve();
          ['images', 'videos', 'audios'].forEach(function (k) {
            (t[k] || []).forEach(function (p) {
              chain = chain.then(function () { return upload(p); }).then(function (aid) { ids[k].push({ assetId: aid }); });
            });
          });
          return chain.then(function () {
            var body = { model: t.model, prompt: t.prompt };
            if (str(t.duration)) body.duration = /^\s*\d+(\.\d+)?\s*$/.test(t.duration) ? Number(t.duration) : t.duration;
            if (str(t.resolution)) body.resolution = t.resolution;
            if (str(t.aspect_ratio)) body.aspectRatio = t.aspect_ratio;
            if (ids.images.length) body.referenceImages = ids.images;
            if (ids.videos.length) body.referenceVideos = ids.videos;
            if (ids.audios.length) body.referenceAudios = ids.audios;
            return request('POST', '/v1/videos', body);
          }).then(function (answer) {
            var sid = R.serviceTaskId(answer);
            if (!sid) throw fail('服务器未返回任务编号');
            t.task_id = sid;
            t.status = W.QUEUED;
            t.progress = 0;
            log('[任务#' + t.id + '] 已提交,服务端任务号 ' + sid);
            saveTasks();
            sendWatch();
          }, function (err) {
            var text = R.errorText(err);
            t.status = W.FAILED;
            setError(t, text);
            log('[任务#' + t.id + '] 提交失败:' + text);
            throw err;
          });
        });
      }).then(function () {
        delete submitting[t.id];
        changed();
      }, function (err) {
        delete submitting[t.id];
        changed();
        throw err;
      });
    }

    function download(id) {
      var t = find(id);
      if (!t) return Promise.reject(fail('任务不存在'));
      if (!t.task_id) return Promise.reject(fail('任务尚未提交'));
      var ctl = new AbortController();
      var first = setTimeout(function () { ctl.stalled = true; ctl.abort(); }, DOWNLOAD_STALL_MS);
      return fetch('/bff/download/' + encodeURIComponent(t.task_id), { credentials: 'same-origin', signal: ctl.signal }).then(function (res) {
        clearTimeout(first);
        if (res.status === 401) { authChanged(); throw fail('登录已失效，请重新登录', 401); }
        if (!res.ok) {
          return res.text().then(function (tx) {
            var b = parseBody(tx);
            throw fail((b && typeof b === 'object' && b.message) || '下载失败(HTTP ' + res.status + ')', res.status);
          });
        }
        var parts = [];
        var read = res.body && res.body.getReader ? readStream(res, ctl, DOWNLOAD_STALL_MS, function (c) { parts.push(c); })
          : res.blob().then(function (b) { parts.push(b); });
        return read.then(function () { return new Blob(parts, { type: res.headers.get('Content-Type') || 'video/mp4' }); });
      }, function (err) {
        clearTimeout(first);
        throw ctl.stalled ? fail('下载超过 ' + DOWNLOAD_STALL_MS / 1000 + ' 秒没有响应，已中断', 0) : fail('网络异常，请检查网络后重试', 0);
      }).then(function (blob) {
        var name = R.downloadName(t.task_id, t.id, t.prompt);
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = name;
        a.hidden = true;
        document.body.appendChild(a);
        a.click();
        setTimeout(function () { a.remove(); URL.revokeObjectURL(url); }, 10000);
        t.video_path = name;
        t.status = W.DOWNLOADED;
        log('[任务#' + t.id + '] 已开始下载:' + name);
        saveTasks();
        changed();
      });
    }

    function parseStoryboard(opts) {
      var o = opts || {};
      var mode = o.durationMode || 'smart';
      var body = {
        model: R.storyboardModel(o.quality, mode),
        messages: [{ role: 'user', content: str(o.script) }],
        stream: true,
        stream_options: { include_usage: true },
        response_format: { type: 'json_object' },
        duration_mode: mode,
        metadata: { duration_mode: mode }
      };
      var ctl = new AbortController();
      var first = setTimeout(function () { ctl.stalled = true; ctl.abort(); }, STREAM_STALL_MS);
      return fetch('/v1/chat/completions', {
        method: 'POST', credentials: 'same-origin', cache: 'no-store', signal: ctl.signal,
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body)
      }).then(function (res) {
        clearTimeout(first);
        if (res.status === 401) authChanged();
        if (!res.ok) {
          return res.text().then(function (tx) {
            throw fail('解析服务返回 HTTP ' + res.status + (tx ? '：' + Array.from(tx).slice(0, 200).join('') : ''), res.status);
          });
        }
        var reader = R.createSseReader();
        var decoder = new TextDecoder();
        var out = '';
        function take(datas) {
          datas.forEach(function (d) {
            var ev = R.storyboardEvent(d);
            if (!ev) return;
            if (ev.error) throw fail(ev.error);
            out += ev.content;
          });
        }
        return readStream(res, ctl, STREAM_STALL_MS, function (chunk) {
          take(reader.push(decoder.decode(chunk, { stream: true })));
        }).then(function () {
          take(reader.push(decoder.decode()));
          take(reader.end());
          if (!out) throw fail('解析服务未返回内容');
          try { return JSON.parse(out); } catch (e) {
            throw fail('解析结果不是 JSON：' + Array.from(out).slice(0, 120).join(''));
          }
        });
      }, function (err) {
        clearTimeout(first);
        throw ctl.stalled ? fail('解析服务超过 ' + STREAM_STALL_MS / 1000 + ' 秒没有响应，已中断', 0) : fail('网络异常，请检查网络后重试', 0);
      });
    }

    function generateImage(opts) {
      var o = opts || {};
      return getModels().then(function (m) {
        var image = (m && m.image) || {};
        var list = Array.isArray(image.options) ? image.options : [];
        var opt = null;
        for (var i = 0; i < list.length; i++) if (list[i] && list[i].key === o.resolution) opt = list[i];
        opt = opt || list[0] || {};
        var body = { model: opt.model || 'gpt-image-2.6-sunburst', prompt: str(o.prompt), n: 1, size: image.size || '1024x1024' };
        return request('POST', '/v1/images/generations', body).catch(function (err) {
          if (err && err.status > 0 && err.status !== 401 && err.message === 'HTTP ' + err.status) throw fail('生图服务返回 HTTP ' + err.status, err.status);
          throw err;
        });
      }).then(function (d) {
        var url = d && d.data && d.data[0] && d.data[0].url;
        if (!url) throw fail('生图服务没有返回图片地址');
        var ctl = new AbortController();
        var kill = setTimeout(function () { ctl.abort(); }, IMAGE_FETCH_MS);
        return fetch(url, { credentials: 'omit', signal: ctl.signal }).then(function (res) {
          if (!res.ok) throw fail('下载生成的图片失败（' + res.status + '）');
          return res.blob();
        }).then(function (blob) {
          clearTimeout(kill);
          return { blob: blob, url: url };
        }, function (err) {
          clearTimeout(kill);
          throw err && /下载生成的图片失败/.test(err.message) ? err : fail('下载生成的图片失败（' + (ctl.signal.aborted ? '超时' : '网络异常') + '）');
        });
      }).then(function (r) {
        var name = R.imageName(o.name);
        var file = new File([r.blob], name, { type: r.blob.type || 'image/png' });
        var path = 'web/' + R.randomId() + '/' + name;
        files[path] = file;
        var entry = { path: path, name: name, type: 'image', size: file.size, addedAt: Date.now() };
        assets.push(entry);
        return thumbnail(file).then(function (th) {
          if (th) entry.thumb = th;
          settings.assetDir = LOCAL_DIR;
          saveAssets();
          saveSettings();
          return { path: path, url: r.url };
        });
      });
    }

    function saveAssetImage(path, dataURL) {
      var a = findAsset(path);
      if (!a) return Promise.resolve({ ok: false, path: path, msg: '素材不存在（可能已被移除）' });
      if (a.type !== 'image') return Promise.resolve({ ok: false, path: path, msg: '只有图片支持保存' });
      var c = R.checkImageData(a.name, dataURL);
      if (c.msg) return Promise.resolve({ ok: false, path: path, msg: c.msg });
      var bytes;
      try {
        var bin = atob(c.base64);
        bytes = new Uint8Array(bin.length);
        for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      } catch (e) {
        return Promise.resolve({ ok: false, path: path, msg: '图片数据损坏' });
      }
      if (!bytes.length) return Promise.resolve({ ok: false, path: path, msg: '图片数据为空' });
      var file = new File([bytes], a.name, { type: c.mime });
      files[path] = file;
      a.size = file.size;
      delete a.sha256;
      delete a.assetId;
      if (previews[path]) { URL.revokeObjectURL(previews[path]); delete previews[path]; }
      return thumbnail(file).then(function (th) {
        if (th) a.thumb = th; else delete a.thumb;
        saveAssets();
        return { ok: true, path: path, size: file.size, msg: '已保存' };
      });
    }

    function account(path, body, okMsg) {
      return request('POST', path, body, { quiet401: true }).then(function (d) {
        return { ok: true, msg: okMsg(d || {}), account: str(body.username), balance: Number(d && d.balance) || 0 };
      }, function (err) { return { ok: false, msg: R.errorText(err) }; });
    }

    function clearOnService() {
      return request('POST', '/bff/tasks/delete', { scope: 'finished' });
    }

    var app = {
      AuthState: authState,
      Login: function (user, pwd) {
        return account('/bff/login', { username: str(user), password: str(pwd) }, function () { return '登录成功'; }).then(function (r) {
          if (!r.ok) return r;
          authSettled();
          return loadHistory().then(function () { authChanged(); return r; });
        });
      },
      Register: function (user, pwd, card) {
        return account('/bff/register', { username: str(user), password: str(pwd), card: str(card) }, function (d) {
          return Number(d.added) > 0 ? '注册成功，已到账 ' + d.added + ' 积分，请登录' : '注册成功，请登录';
        });
      },
      Topup: function (code) {
        return request('POST', '/bff/topup', { key: str(code) }).then(function (d) {
          authChanged();
          return { ok: true, msg: '充值成功', balance: Number(d && d.balance) || 0 };
        }, function (err) { return { ok: false, msg: R.errorText(err) }; });
      },
      Logout: function () {
        // A 401 here means the session had already ended: one auth change, said below, not two.
        return request('POST', '/bff/logout', undefined, { quiet401: true }).catch(function () {})
          .then(function () { authSettled(); authChanged(); });
      },
      TryAutoLogin: function () {
        return authState().then(function (st) {
          if (st.authed) { authSettled(); loadHistory(); }
          return { ok: st.authed, msg: '', account: st.account, balance: st.balance };
        });
      },
      Billing: function (limit, before) {
        var q = '?limit=' + encodeURIComponent(limit > 0 ? limit : 50);
        if (before > 0) q += '&before=' + encodeURIComponent(before);
        return request('GET', '/bff/billing' + q);
      },
      GetModels: getModels,
      GetSettings: function () {
        var s = Object.assign({}, settings);
        if (!s.assetDir && assets.length) s.assetDir = LOCAL_DIR;
        return Promise.resolve(s);
      },
      EnsureAssetDir: function () {
        if (!settings.assetDir) { settings.assetDir = LOCAL_DIR; saveSettings(); }
        return Promise.resolve(settings.assetDir);
      },
      SetAutoMatch: function (flag) { settings.autoMatch = !!flag; saveSettings(); return Promise.resolve(); },
      SetNotify: function (flag) { settings.notify = !!flag; saveSettings(); return Promise.resolve(); },
      GetTasks: function () {
        return Promise.resolve(historyLoad).then(function () { return tasks.map(view); });
      },
      CreateTask: function (req) {
        var t = { id: nextNumber++, prompt: '', images: [], videos: [], audios: [], aspect_ratio: '9:16', resolution: '480p',
          duration: '5', model: '', status: W.DRAFT, progress: 0, task_id: '', video_path: '', error_msg: '', errorMsg: '', readonly: false };
        applyRequest(t, req);
        tasks.push(t);
        saveTasks();
        changed();
        return Promise.resolve(t.id);
      },
      UpdateTask: function (id, req) {
        var t = find(id);
        if (!t) return Promise.reject(fail('任务不存在'));
        if (t.readonly) return Promise.reject(fail('历史任务只读，请用「复制并编辑」生成新任务'));
        applyRequest(t, req);
        t.task_id = '';
        t.video_path = '';
        setError(t, '');
        t.status = W.DRAFT;
        t.progress = 0;
        saveTasks();
        sendWatch();
        changed();
        return Promise.resolve();
      },
      UpdateTaskPrompt: function (id, text) {
        var t = find(id);
        if (t && !t.readonly) { t.prompt = str(text); saveTasks(); }
        return Promise.resolve();
      },
      SubmitTask: submit,
      DownloadVideo: download,
      DeleteTask: function (id) {
        var t = find(id);
        if (!t) return Promise.reject(fail('任务不存在'));
        if (t.task_id && R.isActive(t.status)) return Promise.reject(fail('任务进行中，不能删除'));
        var first = t.task_id ? request('POST', '/bff/tasks/delete', { task_ids: [t.task_id] }) : Promise.resolve();
        return first.then(function () {
          tasks = tasks.filter(function (x) { return x !== t; });
          flushTasks();
          sendWatch();
          changed();
        });
      },
      DuplicateTask: function (id) {
        var t = find(id);
        if (!t) return Promise.reject(fail('任务不存在'));
        var c = view(t);
        c.id = nextNumber++;
        c.status = W.DRAFT;
        c.progress = 0;
        c.task_id = '';
        c.video_path = '';
        c.error_msg = c.errorMsg = '';
        c.readonly = false;
        delete c.created_at;
        tasks.push(c);
        flushTasks();
        log('已复制任务 #' + t.id + ' → #' + c.id + (t.readonly ? '（历史任务不含本地素材，请重新添加参考图后再提交）' : ''));
        changed();
        return Promise.resolve();
      },
      ClearTasks: function () {
        return clearOnService().then(function () {
          tasks = tasks.filter(function (t) { return t.task_id && R.isActive(t.status); });
          flushTasks();
          sendWatch();
          changed();
        });
      },
      ClearDoneTasks: function () {
        return clearOnService().then(function () {
          tasks = tasks.filter(function (t) { return !R.isFinished(t.status); });
          flushTasks();
          sendWatch();
          changed();
        });
      },
      OpenFolder: function () { return Promise.resolve(); },
      Quit: function () { return Promise.resolve(); },
      UIRollback: function () { return Promise.resolve(false); },
      ListAssets: function () { return Promise.resolve(assets.map(function (a) { return Object.assign({}, a); })); },
      ScanAssetDir: function () { return Promise.resolve(assets.map(function (a) { return Object.assign({}, a); })); },
      ChooseAssetDirDialog: function () {
        return pickFiles(ACCEPT_MEDIA, false).then(function (list) {
          if (!list.length) return '';
          if (!kindOfFile(list[0])) throw fail('所选文件不是支持的图片/视频/音频');
          return register(list).then(function (added) {
            log('已添加素材 ' + added.length + ' 项');
            return LOCAL_DIR;
          });
        });
      },
      OpenAssetFiles: function () {
        return pickFiles(ACCEPT_MEDIA, true).then(register).then(function (added) {
          return added.map(function (a) { return a.path; });
        });
      },
      RemoveAsset: function (path) {
        var a = findAsset(path);
        // A task on its way to the service (no job yet) needs its files as much as a running one.
        var busy = tasks.filter(function (t) {
          return ((t.task_id && R.isActive(t.status)) || t.status === W.SUBMITTING) && refs(t).indexOf(path) >= 0;
        })[0];
        if (busy) return Promise.resolve({ ok: false, path: path, msg: '素材正被在途任务 #' + busy.id + ' 使用，暂不能删除' });
        if (!a) return Promise.resolve({ ok: false, path: path, msg: '素材不存在（可能已被移除）' });
        assets = assets.filter(function (x) { return x !== a; });
        delete files[path];
        if (previews[path]) { URL.revokeObjectURL(previews[path]); delete previews[path]; }
        saveAssets();
        return Promise.resolve({ ok: true, path: path, msg: '已移除素材 ' + a.name });
      },
      GetAssetPreview: function (path) {
        var a = findAsset(path);
        if (!a || a.type !== 'image') return Promise.resolve('');
        if (files[path]) {
          if (!previews[path]) previews[path] = URL.createObjectURL(files[path]);
          return Promise.resolve(previews[path]);
        }
        return Promise.resolve(a.thumb || '');
      },
      GetAssetImage: function (path) {
        var a = findAsset(path);
        if (!a || a.type !== 'image' || !files[path]) return Promise.resolve('');
        return readDataURL(files[path]);
      },
      GetAssetMediaURL: function (path) {
        var a = findAsset(path);
        if (!a || (a.type !== 'video' && a.type !== 'audio') || !files[path]) return Promise.resolve('');
        return Promise.resolve(URL.createObjectURL(files[path]));
      },
      SaveAssetImage: saveAssetImage,
      OpenStoryboardFile: function () {
        return pickFiles('.txt,text/plain', false).then(function (list) {
          if (!list.length) return '';
          var f = list[0];
          return f.text().then(function (tx) {
            var path = 'web/text/' + R.randomId() + '/' + f.name;
            texts[path] = tx;
            return path;
          });
        });
      },
      ReadTextFile: function (path) {
        if (Object.prototype.hasOwnProperty.call(texts, path)) return Promise.resolve(texts[path]);
        return Promise.reject(fail('文件已失效,请重新选择'));
      },
      parseStoryboard: parseStoryboard,
      generateImage: generateImage
    };

    // ---- API tokens ----------------------------------------------------------------------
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

    // The panel does not answer the new key; the token is found again by its name. The newest
    // of that name is the one just made (older ones of the same name are someone's earlier).
    // Once it is made, a failure to show its key is marked `created`: the token exists.
    function createAPIToken(name) {
      return tokenPanel('POST', '/api/token/', {
        name: name, remain_quota: 0, unlimited_quota: true, expired_time: -1,
        model_limits_enabled: false, group: ''
      }).then(function () {
        return app.ListAPITokens().then(function (items) {
          var mine = (Array.isArray(items) ? items : []).filter(function (t) {
            return String((t && t.name) || '').trim() === name;
          }).sort(function (a, b) { return Number(b.id) - Number(a.id); })[0];
          if (!mine) return { name: name, key: '' };
          return app.RevealAPIToken(mine.id).then(function (key) {
            var t = Object.assign({}, mine);
            t.key = key;
            return t;
          });
        }).then(null, function (err) {
          var e = err instanceof Error ? err : new Error(String(err));
          e.created = true;
          throw e;
        });
      });
    }
    app.ListAPITokens = function () {
      return tokenPanel('GET', '/api/token/?p=0&size=100').then(function (d) { return d && d.items; });
    };
    app.CreateAPIToken = createAPIToken;
    app.RevealAPIToken = function (id) {
      return tokenPanel('POST', '/api/token/' + encodeURIComponent(id) + '/key').then(function (d) { return d && d.key; });
    };
    app.DeleteAPIToken = function (id) {
      return tokenPanel('DELETE', '/api/token/' + encodeURIComponent(id));
    };

    // ---- lifecycle -----------------------------------------------------------------------
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'hidden') { flushTasks(); return; }
      loadHistory();
      if (!worker) pagePass();
    });
    window.addEventListener('pagehide', flushTasks);
    window.addEventListener('beforeunload', flushTasks);

    startPolling();
    loadHistory();
    getModels();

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
        programNotices: false
      }
    };
  }

  window.__hostWeb = { create: create };
})();
