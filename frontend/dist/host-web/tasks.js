// Browser host, tasks: the task list (what this browser keeps, merged with the service's history),
// its edits, the submission of a task (once, across tabs and reloads: each submission carries a
// client key stored with the task before any request) and the browser's download of its video.
(function () {
  'use strict';

  // A video download that receives nothing for 60 s is dead; one that keeps receiving may take
  // as long as it needs.
  var DOWNLOAD_STALL_MS = 60000;
  var SUBMIT_LOCK = 'vellonet.submit.';
  var DOWNLOAD_LOCK = 'vellonet.download.';
  var RECENT_MS = 60000, SETTLE_WINDOW_MS = 20000, SETTLE_EVERY_MS = 1000;

  function part(h) {
    var R = h.R, W = h.W, str = h.str, fail = h.fail;
    var tasks = [];
    var nextNumber = 1;
    var submitting = Object.create(null);
    var downloading = Object.create(null);
    var historyLoad = null;

    function restore(rec) {
      var t = Object.assign({}, rec);
      delete t.saved_at;
      t.readonly = !!str(t.task_id) && !!rec.readonly;
      return t;
    }
    function topNumber() {
      return tasks.reduce(function (m, t) { return Math.max(m, Number(t.id) || 0); }, 0);
    }
    function newKey() {
      try { if (window.crypto && typeof window.crypto.randomUUID === 'function') return 'web-' + window.crypto.randomUUID(); } catch (e) { /* below */ }
      return 'web-' + R.randomId() + R.randomId();
    }

    // The tasks this browser kept, then those whose creation may have reached the service when the
    // page went: each is looked up by its key (waiting while another tab is still sending it), and
    // the history is asked again once a job was found.
    var ready = h.taskStore.load().then(function (records) {
      tasks = records.map(restore);
      nextNumber = topNumber() + 1;
      h.sendWatch();
      h.changed();
    }, function () { /* nothing kept */ });
    ready.then(function () {
      var loadedAt = Date.now();
      return Promise.all(tasks.filter(R.unsettled).map(function (t) { return settle(t, loadedAt); })).then(function (found) {
        if (found.some(Boolean)) loadHistory();
      });
    });

    // A creation sent just before the page went may still be under way on the service's side: a
    // task saved on its way moments ago is asked about again for a while before it is a draft.
    function settle(t, loadedAt) {
      return h.lock(SUBMIT_LOCK + t.id, {}, function () {
        return h.taskStore.get(t.id).then(function (rec) {
          if (rec && str(rec.task_id)) { take(t, rec); return 'found'; }
          if (!R.unsettled(t)) return 'none';
          return lookUp(t.client_key).then(function (found) {
            var now = Date.now();
            if (!found && t.status === W.SUBMITTING && rec && now - (Number(rec.saved_at) || 0) < RECENT_MS &&
                now - loadedAt < SETTLE_WINDOW_MS) return 'again';
            var patch = R.settle(t, found);
            if (!patch) return 'none';
            Object.assign(t, patch);
            if (t.task_id) h.log('[任务#' + t.id + '] 已找到提交中的任务,服务端任务号 ' + t.task_id);
            return h.storeTasks(t).then(function () { return t.task_id ? 'found' : 'none'; });
          });
        });
      }).then(function (r) {
        if (r === 'again') return h.after(SETTLE_EVERY_MS).then(function () { return settle(t, loadedAt); });
        h.sendWatch();
        h.changed();
        return r === 'found';
      });
    }

    // The job a client key made, or null when there is none or the lookup failed.
    function lookUp(key) {
      return h.request('GET', '/bff/submissions/' + encodeURIComponent(key), undefined, { quiet401: true }).then(function (a) {
        return a && a.found && str(a.taskId) ? a : null;
      }, function () { return null; });
    }

    // Another tab's record of a task over this tab's copy. The same job keeps what this tab's
    // polling knows and takes the saved file; anything else is taken whole.
    function take(t, rec) {
      var r = restore(rec);
      if (str(t.task_id) && t.task_id === r.task_id) {
        if (str(r.video_path)) { t.video_path = r.video_path; t.status = r.status; }
        return;
      }
      Object.keys(t).forEach(function (k) { if (!(k in r)) delete t[k]; });
      Object.assign(t, r);
    }

    h.taskStore.onRemote(function (ids) {
      ready.then(function () {
        return Promise.all(ids.map(function (id) {
          return h.taskStore.get(id).then(function (rec) { return [Number(id), rec]; }, function () { return [Number(id), undefined]; });
        }));
      }).then(function (pairs) {
        var any = false;
        pairs.forEach(function (p) {
          var id = p[0], rec = p[1];
          if (rec === undefined || submitting[id] || downloading[id] || h.unsaved(id)) return;
          var t = find(id);
          if (rec) {
            if (t && (R.kept(t) || str(t.task_id) === str(rec.task_id))) take(t, rec);
            else {
              // A task this tab shows under the same number (a history task it numbered itself)
              // moves to a free one: the stored number is the one every tab agrees on.
              if (t) t.id = Math.max(nextNumber, topNumber() + 1);
              tasks.push(restore(rec));
            }
            any = true;
          } else if (t && !str(t.task_id)) {
            tasks = tasks.filter(function (x) { return x !== t; });
            any = true;
          }
        });
        if (!any) return;
        nextNumber = Math.max(nextNumber, topNumber() + 1);
        h.sendWatch();
        h.changed();
      });
    });

    function find(id) {
      var n = Number(id);
      for (var i = 0; i < tasks.length; i++) if (tasks[i].id === n) return tasks[i];
      return null;
    }
    function view(t) {
      var v = Object.assign({}, t);
      delete v.client_key;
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
      historyLoad = ready.then(function () {
        return h.request('GET', '/bff/tasks?limit=200', undefined, { quiet401: true });
      }).then(function (data) {
        var items = data && Array.isArray(data.items) ? data.items : [];
        var m = R.mergeHistory(tasks, items, nextNumber);
        tasks = m.tasks;
        nextNumber = Math.max(nextNumber, m.next);
        h.taskStore.load().then(function (records) {
          return h.taskStore.remove(R.staleRecords(records, items, Date.now()));
        }).catch(function () { /* tried again at the next load */ });
        h.sendWatch();
        h.changed();
      }, function (err) {
        if (err && (err.status === 401 || err.status === 503)) return;
        h.log('历史任务加载失败:' + R.errorText(err));
      }).then(function () { historyLoad = null; });
      return historyLoad;
    }

    // One submission of a task, holding its lock across every tab. The stored record decides:
    // another tab may have sent it meanwhile (its job is taken, nothing is sent), or given it a key.
    // The key is stored before any request, sent with the creation and kept whatever happens, so
    // that the service answers a resent creation with the job the first one made; a task that had
    // a key already asks the service for that job before uploading anything again.
    function send(t) {
      return h.taskStore.get(t.id).then(function (rec) {
        if (rec && str(rec.task_id) && str(t.task_id) !== str(rec.task_id)) {
          take(t, rec);
          h.sendWatch();
          return null;
        }
        // A job this tab already knew: sending the task again is a new submission, under a new key.
        if (rec && str(rec.task_id)) t.client_key = '';
        else if (rec && str(rec.client_key)) t.client_key = rec.client_key;
        var again = !!str(t.client_key);
        if (!again) t.client_key = newKey();
        t.status = W.SUBMITTING;
        t.progress = 0;
        setError(t, '');
        h.changed();
        return h.storeTasks(t).then(function () { return again ? lookUp(t.client_key) : null; }).then(function (found) {
          if (found) return { task_id: found.taskId, reused: true };
          h.log('[任务#' + t.id + '] 开始上传素材...');
          var ids = { images: [], videos: [], audios: [] };
          var chain = Promise.resolve();
          ['images', 'videos', 'audios'].forEach(function (k) {
            (t[k] || []).forEach(function (p) {
              chain = chain.then(function () { return h.upload(p); }).then(function (aid) { ids[k].push({ assetId: aid }); });
            });
          });
          return chain.then(function () {
            var body = { model: t.model, prompt: t.prompt, clientTaskKey: t.client_key };
            if (str(t.duration)) body.duration = /^\s*\d+(\.\d+)?\s*$/.test(t.duration) ? Number(t.duration) : t.duration;
            if (str(t.resolution)) body.resolution = t.resolution;
            if (str(t.aspect_ratio)) body.aspectRatio = t.aspect_ratio;
            if (ids.images.length) body.referenceImages = ids.images;
            if (ids.videos.length) body.referenceVideos = ids.videos;
            if (ids.audios.length) body.referenceAudios = ids.audios;
            return h.request('POST', '/v1/videos', body);
          });
        }).then(function (answer) {
          var sid = answer && answer.reused ? answer.task_id : R.serviceTaskId(answer);
          if (!sid) throw fail('服务器未返回任务编号');
          t.task_id = sid;
          t.status = W.QUEUED;
          t.progress = 0;
          h.log('[任务#' + t.id + '] 已提交,服务端任务号 ' + sid);
          h.sendWatch();
          return h.storeTasks(t);
        }, function (err) {
          var text = R.errorText(err);
          t.status = W.FAILED;
          setError(t, text);
          h.log('[任务#' + t.id + '] 提交失败:' + text);
          return h.storeTasks(t).then(function () { throw err; });
        });
      });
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
          return h.lock(SUBMIT_LOCK + t.id, {}, function () { return send(t); });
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

    // One download of a task at a time, in this tab (a second click gets the first one's outcome)
    // and across tabs (another tab's refuses).
    function download(id) {
      var t = find(id);
      if (!t) return Promise.reject(fail('任务不存在'));
      if (!t.task_id) return Promise.reject(fail('任务尚未提交'));
      if (downloading[t.id]) return downloading[t.id];
      var run = h.lock(DOWNLOAD_LOCK + t.task_id, { ifAvailable: true }, function (held) {
        if (!held) throw fail('该任务正在另一个页面下载');
        return fetchVideo(t);
      });
      var done = function () { delete downloading[t.id]; };
      downloading[t.id] = run.then(function (v) { done(); return v; }, function (err) { done(); throw err; });
      return downloading[t.id];
    }

    function fetchVideo(t) {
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
        h.changed();
        return h.storeTasks(t);
      });
    }

    function clearOnService() {
      return h.request('POST', '/bff/tasks/delete', { scope: 'finished' });
    }
    function dropTasks(keep) {
      var gone = tasks.filter(function (t) { return !keep(t); });
      tasks = tasks.filter(keep);
      h.storeTasks(gone.map(function (t) { return t.id; }));
      h.sendWatch();
      h.changed();
    }

    // A new task numbered by the store, above every number any tab has used or this tab shows.
    function adopt(t) {
      return h.taskStore.create(t, Math.max(nextNumber, topNumber() + 1)).then(function (n) {
        t.id = n;
        tasks.push(t);
        // Where the store keeps one list, the list is written again with the task in it.
        h.saveTasks(t);
        nextNumber = Math.max(nextNumber, n + 1);
        h.changed();
        return n;
      });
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
        return ready.then(function () { return historyLoad; }).then(function () { return tasks.map(view); });
      },
      // A browser's list is the account's recent history: always sent whole.
      GetTaskChanges: function () {
        return ready.then(function () { return historyLoad; }).then(function () {
          return { version: 0, whole: true, tasks: tasks.map(view) };
        });
      },
      CreateTask: function (req) {
        var t = { id: 0, prompt: '', images: [], videos: [], audios: [], aspect_ratio: '9:16', resolution: '480p',
          duration: '5', model: '', status: W.DRAFT, progress: 0, task_id: '', video_path: '', error_msg: '', errorMsg: '', readonly: false };
        applyRequest(t, req);
        return ready.then(function () { return adopt(t); });
      },
      UpdateTask: function (id, req) {
        var t = find(id);
        if (!t) return Promise.reject(fail('任务不存在'));
        if (t.readonly) return Promise.reject(fail('历史任务只读，请用「复制并编辑」生成新任务'));
        applyRequest(t, req);
        // Other content is another submission: whatever the old key made is not this task's job.
        t.client_key = '';
        t.task_id = '';
        t.video_path = '';
        setError(t, '');
        t.status = W.DRAFT;
        t.progress = 0;
        h.saveTasks(t);
        h.sendWatch();
        h.changed();
        return Promise.resolve();
      },
      UpdateTaskPrompt: function (id, text) {
        var t = find(id);
        if (t && !t.readonly) { t.prompt = str(text); h.saveTasks(t); }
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
        c.status = W.DRAFT;
        c.progress = 0;
        c.task_id = '';
        c.video_path = '';
        c.error_msg = c.errorMsg = '';
        c.readonly = false;
        delete c.created_at;
        return adopt(c).then(function (n) {
          h.log('已复制任务 #' + t.id + ' → #' + n + (t.readonly ? '（历史任务不含本地素材，请重新添加参考图后再提交）' : ''));
        });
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
