// What a task that has just ended says to the desktop: the same words the window's program uses,
// for the browser's notifications. Pure: no DOM, no host.
(function (root) {
  'use strict';

  var W = (root.VlTasks || require('./tasks.js')).WORDS;
  var PROMPT_CHARS = 40;
  var REASON_CHARS = 80;

  function chars(s, n) {
    var list = Array.from(s);
    return list.length > n ? list.slice(0, n).join('') : s;
  }

  function promptLine(task) {
    var line = '任务#' + task.id;
    var p = String(task.prompt || '').trim().replace(/[\r\n\t]/g, ' ');
    if (!p) return line;
    var cut = chars(p, PROMPT_CHARS);
    return line + ' ' + cut + (cut.length < p.length ? '…' : '');
  }

  // The notice for `task` reaching `status` after `before`, or null: only a change into an ending
  // status speaks, once.
  function noticeFor(before, status, task) {
    if (!task || status === before) return null;
    var title;
    if (status === W.DOWNLOADED) title = '视频已下载';
    else if (status === W.FAILED) title = '任务失败';
    else if (status === W.TIMEOUT) title = '任务超时';
    else if (status === W.DOWNLOAD_FAILED) title = '视频下载失败';
    else return null;
    var body = promptLine(task);
    var reason = String(task.errorMsg || task.error_msg || '').trim();
    if (status !== W.DOWNLOADED && reason) body += '\n' + chars(reason, REASON_CHARS);
    return { title: title, body: body, tag: 'task-' + task.id };
  }

  var api = { noticeFor: noticeFor };
  root.VlNoticeRules = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
