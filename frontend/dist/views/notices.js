// The "完成通知" switch, and in a browser the notices themselves. In the window the program tells
// the desktop (it sees every task end, whether or not a page is open); in a browser (serve mode,
// the browser host) the page does, through the browser's notifications, once the user allowed
// them. The switch is one setting for both, kept by the host (SetNotify).
(function () {
  'use strict';

  var R = window.VlNoticeRules;
  var $ = function (id) { return document.getElementById(id); };

  function pageNotices() {
    var caps = (window.host && window.host.caps) || {};
    if (caps.programNotices) return false;
    return typeof window.Notification === 'function';
  }

  function init(state, deps) {
    var box = $('chkNotify');
    var last = {};  // the last status seen per task id

    box.addEventListener('change', function () {
      state.settings.notify = box.checked;
      deps.call('SetNotify', [box.checked]).catch(function () {});
      // Asking needs the user's gesture: this click is one.
      if (box.checked && pageNotices() && window.Notification.permission === 'default') {
        window.Notification.requestPermission().catch(function () {});
      }
    });

    if (!pageNotices()) return;
    var on = window.host && window.host.on;
    if (typeof on !== 'function') return;
    on('task:progress', function (ev) {
      if (!ev || typeof ev !== 'object' || !ev.status) return;
      var task = deps.findTask(ev.id);
      var before = Object.prototype.hasOwnProperty.call(last, ev.id) ? last[ev.id] : (task ? task.status : undefined);
      last[ev.id] = ev.status;
      if (!state.settings.notify || window.Notification.permission !== 'granted') return;
      var n = R.noticeFor(before, String(ev.status), task);
      if (!n) return;
      var shown = new window.Notification(n.title, { body: n.body, tag: n.tag });
      shown.onclick = function () { window.focus(); shown.close(); };
    });
  }

  function show(notify) { $('chkNotify').checked = notify !== false; }

  window.VlNotices = { init: init, show: show };
})();
