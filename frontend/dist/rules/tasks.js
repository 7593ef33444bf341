// Status words, their groups, and the texts of a task row: the one place every view takes them from.
(function (root) {
  'use strict';

  // The words themselves, for the code that sets them (the browser host and its rules).
  var WORDS = {
    DRAFT: '待提交',
    SUBMITTING: '提交中',
    CHECKING: '查询中',
    RECHECK: '待重查',
    QUEUED: '排队中',
    QUEUED_SUBMIT: '排队提交',
    RUNNING: '生成中',
    DOWNLOADING: '下载中',
    DONE: '已完成',
    DOWNLOADED: '已下载',
    FAILED: '失败',
    DOWNLOAD_FAILED: '下载失败',
    TIMEOUT: '超时'
  };
  var DRAFT = WORDS.DRAFT;

  // colour: the style class suffix; running: the task is still moving on its own.
  // "待重查" is a task whose outcome the backend is still finding out, so it is running too.
  var STATUS = {
    '待提交': { tone: 'grey', running: false },
    '提交中': { tone: 'blue', running: true },
    '查询中': { tone: 'blue', running: true },
    '待重查': { tone: 'blue', running: true },
    '排队中': { tone: 'grey', running: true },
    '排队提交': { tone: 'blue-bold', running: true },
    '生成中': { tone: 'orange', running: true },
    '下载中': { tone: '', running: true },
    '已完成': { tone: 'green', running: false },
    '已下载': { tone: 'green', running: false },
    '失败': { tone: 'red', running: false },
    '下载失败': { tone: 'red', running: false },
    '超时': { tone: 'red', running: false }
  };

  var FILTER_STATUSES = ['待提交', '提交中', '排队中', '生成中', '已完成', '已下载', '失败'];

  function statusOf(task) {
    return (task && task.status) || DRAFT;
  }

  function isRunning(status) {
    var s = STATUS[status];
    return !!(s && s.running);
  }

  function statusTone(status) {
    var s = STATUS[status];
    return s ? s.tone : '';
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function referenceCount(task) {
    return list(task && task.images).length + list(task && task.videos).length + list(task && task.audios).length;
  }

  // The tasks a filter lets through, in list order, and the count line beside the filter.
  function visibleTasks(tasks, filter) {
    var f = filter || {};
    return list(tasks).filter(function (t) {
      if (f.model && t.model !== f.model) return false;
      if (f.status && statusOf(t) !== f.status) return false;
      return true;
    });
  }

  function countText(tasks, visible, filter) {
    var f = filter || {};
    var parts = [];
    if (f.model || f.status) parts.push('筛选后 ' + visible + ' 条 / 共 ' + list(tasks).length + ' 条');
    var running = list(tasks).filter(function (t) { return isRunning(statusOf(t)); }).length;
    if (running) parts.push('运行中 ' + running);
    return parts.join(' · ');
  }

  function progressPercent(progress) {
    var p = Number(progress);
    if (!isFinite(p)) return 0;
    return Math.min(100, Math.max(0, Math.round(p * 100)));
  }

  function formatBytes(n) {
    var v = Number(n);
    if (!isFinite(v) || v < 0) v = 0;
    var units = ['B', 'KB', 'MB', 'GB'];
    var i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    var text = i === 0 || v >= 100 ? String(Math.round(v)) : v.toFixed(1);
    return text + ' ' + units[i];
  }

  // The line under a downloading row; empty when the status is anything else.
  function downloadLine(status, done, total, speed) {
    if (status !== '下载中') return '';
    var t = Number(total) || 0;
    var d = Number(done) || 0;
    if (t <= 0) return '正在连接下载源…';
    if (d >= t) return '下载完成，正在校验…';
    var line = '已下载 ' + formatBytes(d) + ' / ' + formatBytes(t);
    if (Number(speed) > 0) line += ' · ' + formatBytes(speed) + '/s';
    return line;
  }

  function dash(v) {
    return v === undefined || v === null || v === '' ? '-' : String(v);
  }

  // labelOf: model key → label (the option rules' modelLabel).
  function paramText(task, labelOf) {
    var t = task || {};
    var model = t.model ? labelOf(t.model) : '-';
    var dur = t.duration === undefined || t.duration === null || t.duration === '' ? '-' : t.duration + '秒';
    return ['模型:' + model, '比例:' + dash(t.aspect_ratio), '分辨率:' + dash(t.resolution), '时长:' + dur]
      .join('\u3000');
  }

  function mediaKey(task) {
    var t = task || {};
    return [list(t.images).join('\n'), list(t.videos).join('\n'), list(t.audios).join('\n')].join('\u0000');
  }

  function fileName(path) {
    var p = String(path || '');
    var i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    return i >= 0 ? p.slice(i + 1) : p;
  }

  var KINDS = {
    image: ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp'],
    video: ['mp4', 'mov', 'webm', 'mkv', 'avi'],
    audio: ['mp3', 'wav', 'ogg', 'm4a', 'aac', 'flac']
  };

  function kindOf(path) {
    var name = fileName(path);
    var dot = name.lastIndexOf('.');
    if (dot < 0) return '';
    var ext = name.slice(dot + 1).toLowerCase();
    for (var k in KINDS) {
      if (KINDS[k].indexOf(ext) >= 0) return k;
    }
    return '';
  }

  // Log panel: the first matching group decides, errors before successes before warnings.
  function logLineClass(text) {
    var t = String(text || '').toLowerCase();
    if (/失败|error|❌/.test(t)) return 'log-error';
    if (/完成|成功|已保存|🎉/.test(t)) return 'log-ok';
    if (/重试|超时|⚠|停止/.test(t)) return 'log-warn';
    return 'log-plain';
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function clockText(date) {
    return '[' + two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds()) + ']';
  }

  // A rejection may be an Error or a bare value.
  function messageOf(err) {
    if (err && typeof err === 'object' && 'message' in err && err.message !== undefined) return String(err.message);
    return String(err);
  }

  // The list after an answer of GetTaskChanges: the whole list, or `tasks` with the removed ones
  // dropped, the changed ones in their place, the new ones at the end, and the order when given.
  // An answer of another shape changes nothing.
  function applyChanges(tasks, c) {
    if (!c || typeof c !== 'object' || !Array.isArray(c.tasks)) return tasks;
    var fresh = c.tasks.filter(function (t) { return t && typeof t === 'object'; });
    if (c.whole) return fresh;
    var drop = {};
    list(c.removed).forEach(function (id) { drop[id] = true; });
    var byId = {};
    fresh.forEach(function (t) { byId[t.id] = t; });
    var out = [];
    var known = {};
    list(tasks).forEach(function (t) {
      if (drop[t.id]) return;
      known[t.id] = true;
      out.push(byId[t.id] || t);
    });
    fresh.forEach(function (t) { if (!known[t.id]) out.push(t); });
    if (!Array.isArray(c.order)) return out;
    var all = {};
    out.forEach(function (t) { all[t.id] = t; });
    return c.order.map(function (id) { return all[id]; }).filter(Boolean);
  }

  // The progress still to lay over the list once an answer of GetTaskChanges is in. `live` holds
  // each task's newest event with the number `seq` it came as; `asked` is the newest number when
  // the answer was asked for. An event from before the asking is in the answer, so it goes when
  // its task comes (or the whole list does); a later one may be newer than the answer and stays:
  // dropping it would show the answer's older status until the next change.
  function progressAfter(live, c, asked) {
    if (!c || typeof c !== 'object' || !Array.isArray(c.tasks)) return live;
    var came = {};
    c.tasks.forEach(function (t) { if (t && typeof t === 'object') came[t.id] = true; });
    var out = {};
    Object.keys(live).forEach(function (id) {
      if (live[id].seq <= asked && (c.whole || came[id])) return;
      out[id] = live[id];
    });
    return out;
  }

  var api = {
    DRAFT: DRAFT,
    WORDS: WORDS,
    STATUS: STATUS,
    FILTER_STATUSES: FILTER_STATUSES,
    statusOf: statusOf,
    isRunning: isRunning,
    statusTone: statusTone,
    referenceCount: referenceCount,
    visibleTasks: visibleTasks,
    countText: countText,
    applyChanges: applyChanges,
    progressAfter: progressAfter,
    progressPercent: progressPercent,
    formatBytes: formatBytes,
    downloadLine: downloadLine,
    paramText: paramText,
    mediaKey: mediaKey,
    fileName: fileName,
    kindOf: kindOf,
    logLineClass: logLineClass,
    clockText: clockText,
    messageOf: messageOf
  };
  root.VlTasks = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
