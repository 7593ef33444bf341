// The browser host's decisions without a DOM or a network: job status words, the history merge,
// file names, storyboard model aliases, the event-stream reader, poll failure counting and what
// goes into local storage.
(function (root) {
  'use strict';

  // The status words are the task rules' (loaded before this file in the page).
  var W = (root.VlTasks || require('./tasks.js')).WORDS;
  var QUEUED = W.QUEUED, SUBMITTING = W.SUBMITTING, RUNNING = W.RUNNING, DONE = W.DONE,
    DOWNLOADED = W.DOWNLOADED, FAILED = W.FAILED, DRAFT = W.DRAFT;
  var ACTIVE = [SUBMITTING, QUEUED, RUNNING];
  var FINISHED = [DONE, DOWNLOADED, FAILED, W.TIMEOUT, W.DOWNLOAD_FAILED];
  var LOCAL_FINAL = [DOWNLOADED, DONE, FAILED];
  var RANK = {};
  RANK[QUEUED] = 1;
  RANK[SUBMITTING] = 2;
  RANK[RUNNING] = 3;
  RANK[DONE] = RANK[DOWNLOADED] = RANK[FAILED] = 4;
  var DRAFTS_MAX = 500;
  // The history covers the last day; a kept record is given half a day more.
  var STALE_AFTER_MS = 36 * 3600 * 1000;
  var THUMB_BUDGET = 900000;
  var THUMB_MAX = 45000;
  var POLL_DEFAULT = 2000, POLL_MIN = 500, POLL_MAX = 60000;
  var FAILURES_LOGGED_AT = 3;

  var JOB_WORDS = {
    created: QUEUED, queued: QUEUED, pending: QUEUED,
    running: RUNNING, processing: RUNNING, in_progress: RUNNING,
    completed: DONE, succeeded: DONE, success: DONE,
    failed: FAILED, error: FAILED, cancelled: FAILED
  };

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function arr(v) { return Array.isArray(v) ? v.slice() : []; }
  function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

  function jobStatus(s) {
    var w = JOB_WORDS[str(s).toLowerCase()];
    return w || RUNNING;
  }

  function isActive(status) { return ACTIVE.indexOf(status) >= 0; }
  function isFinished(status) { return FINISHED.indexOf(status) >= 0; }
  function followed(t) { return !!t && !!str(t.task_id) && isActive(t.status); }

  // A job answer applied to a task: the fields to set, or null when nothing changed.
  function applyJob(task, body) {
    var b = isObj(body) ? body : {};
    var status = jobStatus(b.status);
    var progress = task.progress || 0;
    if (typeof b.progress === 'number' && isFinite(b.progress)) {
      progress = b.progress > 1 ? b.progress / 100 : b.progress;
    }
    if (status === DONE) progress = 1;
    if (status === task.status && progress === task.progress) return null;
    var patch = { status: status, progress: progress };
    if (status === FAILED && b.error !== undefined && b.error !== null && b.error !== '') {
      var e = isObj(b.error) ? str(b.error.message) || JSON.stringify(b.error) : str(b.error);
      patch.error_msg = patch.errorMsg = e;
    }
    return patch;
  }

  function bodyErrorText(body) {
    if (typeof body === 'string') return body;
    if (!isObj(body)) return '';
    if (typeof body.message === 'string' && body.message) return body.message;
    if (typeof body.msg === 'string' && body.msg) return body.msg;
    if (typeof body.error === 'string' && body.error) return body.error;
    if (isObj(body.error) && typeof body.error.message === 'string' && body.error.message) return body.error.message;
    if (body.error !== undefined && body.error !== null) return JSON.stringify(body.error);
    return '';
  }

  // Whatever a failure is, a text for a person; an object never shows as "[object Object]".
  function errorText(err) {
    if (err === undefined || err === null || err === '') return '未知错误';
    if (typeof err === 'string') return err;
    if (typeof err.message === 'string' && err.message) return err.message;
    var b = bodyErrorText(err);
    if (b) return b;
    var j;
    try { j = JSON.stringify(err); } catch (e) { j = ''; }
    if (j && j !== '{}') return j;
    return String(err);
  }

  function serviceTaskId(answer) {
    var keys = ['task_id', 'taskId', 'id'];
    var places = [isObj(answer) && isObj(answer.data) ? answer.data : null, isObj(answer) ? answer : null];
    for (var p = 0; p < places.length; p++) {
      var o = places[p];
      if (!o) continue;
      for (var k = 0; k < keys.length; k++) {
        var v = o[keys[k]];
        if (typeof v === 'string' && v.trim()) return v.trim();
        if (typeof v === 'number' && v !== 0 && isFinite(v)) return String(v);
      }
    }
    return '';
  }

  function pollInterval(client) {
    var v = client && client.pollIntervalMs;
    if (typeof v === 'number' && isFinite(v) && v >= POLL_MIN) return Math.min(v, POLL_MAX);
    return POLL_DEFAULT;
  }

  function compareCreated(a, b) {
    var x = a.created_at, y = b.created_at;
    if (x !== y) {
      if (typeof x === 'number' && typeof y === 'number') return x - y;
      var sx = str(x), sy = str(y);
      if (sx < sy) return -1;
      if (sx > sy) return 1;
    }
    return (a.id || 0) - (b.id || 0);
  }

  // The service's last-day history over the page's list. Drafts stay (at the end); a history task
  // keeps what this page knows better (a further status, its number, references, the file name);
  // submitted tasks the history no longer lists are gone. A history number already taken by
  // another task of the page gets the next free number instead, so two rows never share one.
  function mergeHistory(local, items, nextNumber) {
    var tasks = arr(local);
    var byService = {};
    var drafts = [];
    tasks.forEach(function (t) {
      if (!t) return;
      if (str(t.task_id)) byService[str(t.task_id)] = t;
      else drafts.push(t);
    });
    // Every number that stays is taken before any new item is numbered: a local task keeps its
    // number wherever its item comes in the listing, so no earlier item may claim it.
    var taken = {};
    drafts.forEach(function (t) { taken[t.id] = true; });
    arr(items).forEach(function (it) {
      var old = isObj(it) ? byService[str(it.task_id)] : null;
      if (old) taken[old.id] = true;
    });
    var next = nextNumber || 1;
    var freeNumber = function () {
      while (taken[next]) next++;
      return next;
    };
    var merged = [];
    var seen = {};
    arr(items).forEach(function (it) {
      if (!isObj(it) || !str(it.task_id)) return;
      var sid = str(it.task_id);
      if (seen[sid]) return;
      seen[sid] = true;
      var old = byService[sid];
      var status = str(it.status) || QUEUED;
      if (JOB_WORDS[status.toLowerCase()]) status = jobStatus(status);
      var progress = (typeof it.progress === 'number' && isFinite(it.progress) ? it.progress : 0) / 100;
      var t;
      if (old) {
        if (LOCAL_FINAL.indexOf(old.status) >= 0) {
          status = old.status;
          progress = old.progress || 0;
        } else if ((RANK[old.status] || 0) > (RANK[status] || 0)) {
          status = old.status;
          progress = Math.max(progress, old.progress || 0);
        } else if (old.status === status) {
          progress = Math.max(progress, old.progress || 0);
        }
        // The same object: a download or resubmission still running holds it, and what it writes
        // when it ends must land in the list.
        t = old;
      } else {
        var num = Number(it.id);
        if (!(num > 0) || Math.floor(num) !== num || taken[num]) num = freeNumber();
        t = { id: num, images: [], videos: [], audios: [], video_path: '' };
      }
      t.prompt = str(it.prompt);
      t.aspect_ratio = str(it.aspect_ratio) || str(t.aspect_ratio);
      t.resolution = str(it.resolution) || str(t.resolution);
      t.duration = str(it.duration) || str(t.duration);
      t.model = str(it.model) || str(t.model);
      t.error_msg = t.errorMsg = str(it.error_msg || it.errorMsg || bodyErrorText(it.error ? { error: it.error } : null));
      t.created_at = it.created_at;
      t.task_id = sid;
      t.status = t.video_path && status === DONE ? DOWNLOADED : status;
      t.progress = progress;
      t.readonly = true;
      taken[t.id] = true;
      if (t.id >= next) next = t.id + 1;
      merged.push(t);
    });
    merged.sort(compareCreated);
    return { tasks: merged.concat(drafts), next: next };
  }

  var NAME_BAD = /[\\\/:*?"<>|\r\n]/g;
  var IMAGE_BAD = /[\\\/:*?"<>|]/g;

  function cut(s, n) { return Array.from(s).slice(0, n).join(''); }

  function downloadName(taskId, number, prompt) {
    var head = str(taskId) || 'task' + number;
    var p = cut(str(prompt).replace(NAME_BAD, ' ').trim(), 24);
    return head + (p ? '_' + p : '') + '.mp4';
  }

  function imageName(name) {
    return cut((str(name) || 't2i').replace(IMAGE_BAD, '_'), 24) + '.png';
  }

  function storyboardModel(quality, mode) {
    var base = quality === 'expensive' ? 'sb-v14-gpt' : 'sb-v14';
    if (mode === 'fixed_15') return base + '-15s';
    if (mode === 'fixed_30') return base + '-30s';
    return base;
  }

  // Server-sent events as they arrive: chunks may split anywhere (inside a line, between CR and
  // LF). Each complete "data: " line comes out once; comments and other fields are skipped.
  function createSseReader() {
    var rest = '';
    function lines(text, final) {
      rest += text;
      var out = [];
      var re = /\r\n|\r|\n/g;
      var start = 0, m;
      while ((m = re.exec(rest))) {
        // A lone CR at the very end may be the first half of CRLF: wait for the next chunk.
        if (m[0] === '\r' && m.index === rest.length - 1 && !final) break;
        out.push(rest.slice(start, m.index));
        start = m.index + m[0].length;
      }
      rest = rest.slice(start);
      if (final && rest) { out.push(rest); rest = ''; }
      return out.filter(function (l) { return l.indexOf('data:') === 0; }).map(function (l) {
        var d = l.slice(5);
        return d.charAt(0) === ' ' ? d.slice(1) : d;
      });
    }
    return {
      push: function (chunk) { return lines(str(chunk), false); },
      end: function () { return lines('', true); }
    };
  }

  // One data payload of the storyboard stream: null when it carries nothing, else {error} or
  // {content}.
  function storyboardEvent(data) {
    var d = str(data).trim();
    if (!d || d === '[DONE]') return null;
    var ev;
    try { ev = JSON.parse(d); } catch (e) { return null; }
    if (!isObj(ev)) return null;
    if (ev.error) {
      var m = isObj(ev.error) ? str(ev.error.message) : '';
      return { error: m || '解析服务返回错误' };
    }
    var c = ev.choices && ev.choices[0] && ev.choices[0].delta && ev.choices[0].delta.content;
    return typeof c === 'string' && c ? { content: c } : null;
  }

  // Consecutive failed status queries per task; true exactly when this one is the third.
  function createFailureCounter() {
    var counts = {};
    return {
      fail: function (id) {
        counts[id] = (counts[id] || 0) + 1;
        return counts[id] === FAILURES_LOGGED_AT;
      },
      ok: function (id) { delete counts[id]; },
      count: function (id) { return counts[id] || 0; }
    };
  }

  // Newest thumbnails win the storage budget; older ones fall back to a placeholder.
  function boundThumbs(assets) {
    var list = arr(assets).map(function (a) { return Object.assign({}, a); });
    var sum = 0, over = false;
    for (var i = list.length - 1; i >= 0; i--) {
      if (over) { delete list[i].thumb; continue; }
      sum += str(list[i].thumb).length;
      if (sum > THUMB_BUDGET) over = true;
    }
    return list;
  }

  // What this browser keeps of a task: every task not yet on the service (a draft, one on its
  // way, one refused), and a submitted one when it carries what the service does not know: the
  // client key its number came with, or the file it was saved to.
  function kept(t) {
    return !!t && (!str(t.task_id) || !!str(t.client_key) || !!str(t.video_path));
  }

  // The kept tasks for a store that holds the whole list at once: the last 500 not yet submitted,
  // and the submitted ones.
  function storedTasks(tasks) {
    var list = arr(tasks).filter(kept);
    var local = list.filter(function (t) { return !str(t.task_id); });
    var drop = local.slice(0, Math.max(0, local.length - DRAFTS_MAX));
    return list.filter(function (t) { return drop.indexOf(t) < 0; });
  }

  // A task that had a client key and no job when the page went: its creation may have reached the
  // service. It is looked up before anything else is done with it.
  function unsettled(t) {
    return !!t && !str(t.task_id) && !!str(t.client_key) && (t.status === SUBMITTING || t.status === FAILED);
  }

  // What the lookup of such a task's key changes: the job it made, followed from here; no job and
  // it was on its way: a draft again, keeping its key so that sending it again makes no second
  // job; a refusal stays as it was. `found` is null when the lookup itself failed.
  function settle(t, found) {
    if (found && str(found.taskId)) {
      var st = str(found.serverStatus);
      return { task_id: str(found.taskId), status: st ? jobStatus(st) : QUEUED, progress: 0, error_msg: '', errorMsg: '' };
    }
    return t.status === SUBMITTING ? { status: DRAFT, progress: 0 } : null;
  }

  // Kept records of submitted tasks the service's history no longer lists, saved long enough ago
  // that the history would list them if it still had them.
  function staleRecords(records, items, now) {
    var listed = {};
    arr(items).forEach(function (it) { if (isObj(it) && str(it.task_id)) listed[str(it.task_id)] = true; });
    return arr(records).filter(function (r) {
      return r && str(r.task_id) && !listed[str(r.task_id)] && now - (Number(r.saved_at) || 0) > STALE_AFTER_MS;
    }).map(function (r) { return r.id; });
  }

  function randomId(now, random) {
    var r = random || Math.random;
    var s = '';
    for (var i = 0; i < 6; i++) s += Math.floor(r() * 36).toString(36);
    return (now === undefined ? Date.now() : now).toString(36) + s;
  }

  var MIME_OF = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp' };

  // An edited image from the editor: the decoded parts, or the refusal's text.
  function checkImageData(name, dataURL) {
    var m = /\.([^./\\]+)$/.exec(str(name));
    var ext = m ? m[1].toLowerCase() : '';
    if (!MIME_OF[ext]) return { msg: '该格式不支持保存：' + ext };
    var d = /^data:(image\/[a-z0-9.+-]+);base64,(.*)$/i.exec(str(dataURL));
    if (!d) return { msg: '图片数据格式不正确' };
    if (d[1].toLowerCase() !== MIME_OF[ext]) return { msg: '图片格式与扩展名不匹配' };
    var b64 = d[2].replace(/\s+/g, '');
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 === 1) return { msg: '图片数据损坏' };
    if (!b64) return { msg: '图片数据为空' };
    return { mime: MIME_OF[ext], base64: b64 };
  }

  function codePoints(s) { return Array.from(str(s)).length; }

  var api = {
    DRAFT: DRAFT, ACTIVE: ACTIVE, FINISHED: FINISHED, DRAFTS_MAX: DRAFTS_MAX,
    THUMB_BUDGET: THUMB_BUDGET, THUMB_MAX: THUMB_MAX,
    jobStatus: jobStatus,
    isActive: isActive,
    isFinished: isFinished,
    followed: followed,
    applyJob: applyJob,
    bodyErrorText: bodyErrorText,
    errorText: errorText,
    serviceTaskId: serviceTaskId,
    pollInterval: pollInterval,
    mergeHistory: mergeHistory,
    downloadName: downloadName,
    imageName: imageName,
    storyboardModel: storyboardModel,
    createSseReader: createSseReader,
    storyboardEvent: storyboardEvent,
    createFailureCounter: createFailureCounter,
    boundThumbs: boundThumbs,
    kept: kept,
    storedTasks: storedTasks,
    unsettled: unsettled,
    settle: settle,
    staleRecords: staleRecords,
    randomId: randomId,
    checkImageData: checkImageData,
    codePoints: codePoints
  };
  root.VlWebHost = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
