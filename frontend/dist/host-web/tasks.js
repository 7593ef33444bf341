// Browser host, tasks: the task list (drafts kept in this browser, jobs merged from the service's
// history), its edits, the submission of a task and the browser's download of its video.
(function () {
  'use strict';

  // A video download that receives nothing for 60 s is dead; one that keeps receiving may take
  // as long as it needs.
  var DOWNLOAD_STALL_MS = 60000;

  function part(h) {
    var R = h.R, W = h.W, str = h.str, fail = h.fail;
    var tasks = R.draftsForStorage(h.store.read('tasks', [])).map(function (t) {
      return Object.assign({}, t, { readonly: false });
    });
    var nextNumber = tasks.reduce(function (m, t) { return Math.max(m, Number(t.id) || 0); }, 0) + 1;
    var submitting = Object.create(null);
    var historyLoad = null;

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

    function loadHistory() {
      if (historyLoad) return historyLoad;
      historyLoad = h.request('GET', '/bff/tasks?limit=200', undefined, { quiet401: true }).then(function (data) {
        var items = data && Array.isArray(data.items) ? data.items : [];
        var m = R.mergeHistory(tasks, items, nextNumber);
        tasks = m.tasks;
        nextNumber = Math.max(nextNumber, m.next);
        h.sendWatch();
        h.changed();
      }, function (err) {
        if (err && (err.status === 401 || err.status === 503)) return;
        h.log('历史任务加载失败:' + R.errorText(err));
      }).then(function () { historyLoad = null; });
      return historyLoad;
    }

    function submit(id) {
      var t = find(id);
      if (!t) return Promise.reject(fail('任务不存在'));
      if (submitting[t.id]) return Promise.resolve();
      var n = refs(t).length;
      function refuse(text, logText, failText, toDraft) {
        if (toDraft) t.status = W.DRAFT;
        setError(t, text);
        h.log('[任务#' + t.id + '] ' + (logText || text));
        h.changed();
        return Promise.reject(fail(failText || text));
      }
      if (!n) return refuse('请至少上传 1 个参考素材后再提交', '没有参考素材，已拦截提交', '', true);
      submitting[t.id] = true;
      return h.getModels().then(function () {
        var m = h.modelOf(t.model) || {};
        var byDur = m.maxReferenceByDuration || {};
        var limit = byDur[t.duration] !== undefined ? Number(byDur[t.duration]) : Number(m.maxReference);
        if (limit > 0 && n > limit) return refuse('当前时长档位最多 ' + limit + ' 个参考素材(当前 ' + n + ' 个),请精简后重试');
        var chars = R.codePoints(t.prompt);
        if (m.maxPromptChars > 0 && chars > m.maxPromptChars) return refuse('提示词超过 ' + m.maxPromptChars + ' 字(当前 ' + chars + ' 字),请精简后重试');
        return h.authState().then(function (st) {
          if (!st.authed) return refuse('未登录或登录已失效', '未登录或登录已失效，请点右上角「登录」后再提交', '未登录或登录已失效，请先登录');
          t.status = W.SUBMITTING;
          t.progress = 0;
          setError(t, '');
          h.log('[任务#' + t.id + '] 开始上传素材...');
          h.changed();
          var ids = { images: [], videos: [], audios: [] };
          var chain = Promise.resolve();
          ['images', 'videos', 'audios'].forEach(function (k) {
            (t[k] || []).forEach(function (p) {
              chain = chain.then(function () { return h.upload(p); }).then(function (aid) { ids[k].push({ assetId: aid }); });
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
            return h.request('POST', '/v1/videos', body);
          }).then(function (answer) {
            var sid = R.serviceTaskId(answer);
            if (!sid) throw fail('服务器未返回任务编号');
            t.task_id = sid;
            t.status = W.QUEUED;
            t.progress = 0;
            h.log('[任务#' + t.id + '] 已提交,服务端任务号 ' + sid);
            h.saveTasks();
            h.sendWatch();
          }, function (err) {
            var text = R.errorText(err);
            t.status = W.FAILED;
            setError(t, text);
            h.log('[任务#' + t.id + '] 提交失败:' + text);
            throw err;
          });
        });
      }).then(function () {
        delete submitting[t.id];
        h.changed();
      }, function (err) {
        delete submitting[t.id];
        h.changed();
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
        if (res.status === 401) { h.authChanged(); throw fail('登录已失效，请重新登录', 401); }
        if (!res.ok) {
          return res.text().then(function (tx) {
            var b = h.parseBody(tx);
            throw fail((b && typeof b === 'object' && b.message) || '下载失败(HTTP ' + res.status + ')', res.status);
          });
        }
        var parts = [];
        var read = res.body && res.body.getReader ? h.readStream(res, ctl, DOWNLOAD_STALL_MS, function (c) { parts.push(c); })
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
        h.log('[任务#' + t.id + '] 已开始下载:' + name);
        h.saveTasks();
        h.changed();
      });
    }

    function clearOnService() {
      return h.request('POST', '/bff/tasks/delete', { scope: 'finished' });
    }
    function dropTasks(keep) {
      tasks = tasks.filter(keep);
      h.flushTasks();
      h.sendWatch();
      h.changed();
    }

    h.taskList = function () { return tasks; };
    h.findTask = find;
    h.loadHistory = loadHistory;
    // A task on its way to the service (no job yet) needs its files as much as a running one.
    h.taskUsing = function (path) {
      return tasks.filter(function (t) {
        return ((t.task_id && R.isActive(t.status)) || t.status === W.SUBMITTING) && refs(t).indexOf(path) >= 0;
      })[0] || null;
    };

    return {
      GetTasks: function () {
        return Promise.resolve(historyLoad).then(function () { return tasks.map(view); });
      },
      CreateTask: function (req) {
        var t = { id: nextNumber++, prompt: '', images: [], videos: [], audios: [], aspect_ratio: '9:16', resolution: '480p',
          duration: '5', model: '', status: W.DRAFT, progress: 0, task_id: '', video_path: '', error_msg: '', errorMsg: '', readonly: false };
        applyRequest(t, req);
        tasks.push(t);
        h.saveTasks();
        h.changed();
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
        h.saveTasks();
        h.sendWatch();
        h.changed();
        return Promise.resolve();
      },
      UpdateTaskPrompt: function (id, text) {
        var t = find(id);
        if (t && !t.readonly) { t.prompt = str(text); h.saveTasks(); }
        return Promise.resolve();
      },
      SubmitTask: submit,
      DownloadVideo: download,
      DeleteTask: function (id) {
        var t = find(id);
        if (!t) return Promise.reject(fail('任务不存在'));
        if (t.task_id && R.isActive(t.status)) return Promise.reject(fail('任务进行中，不能删除'));
        var first = t.task_id ? h.request('POST', '/bff/tasks/delete', { task_ids: [t.task_id] }) : Promise.resolve();
        return first.then(function () { dropTasks(function (x) { return x !== t; }); });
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
        h.flushTasks();
        h.log('已复制任务 #' + t.id + ' → #' + c.id + (t.readonly ? '（历史任务不含本地素材，请重新添加参考图后再提交）' : ''));
        h.changed();
        return Promise.resolve();
      },
      ClearTasks: function () {
        return clearOnService().then(function () {
          dropTasks(function (t) { return t.task_id && R.isActive(t.status); });
        });
      },
      ClearDoneTasks: function () {
        return clearOnService().then(function () {
          dropTasks(function (t) { return !R.isFinished(t.status); });
        });
      }
    };
  }

  (window.VlWebHostParts = window.VlWebHostParts || {}).tasks = part;
})();
