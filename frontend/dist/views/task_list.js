// The task list ("3" panel). A studio's history runs to thousands of tasks, so only the rows near
// the view exist (row_window.js). A row is built once per task number while it stays there and
// then only patched where its data changed: a full rebuild would detach the button under the
// pointer (a lost click) and reload every thumbnail. After a change the page asks the program for
// what changed since the version it holds, not for the whole list.
(function () {
  'use strict';

  var T = window.VlTasks;
  var O = window.VlOptions;
  var Row = null;         // one row's building and drawing (task_row.js)

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var loaded = false;

  var version = 0;       // the program's list version this page holds
  var byId = {};         // id → task
  var rows = null;       // the window of rows
  var inflight = null;   // the changes being fetched
  var queued = null;     // the fetch asked for while one was on its way
  var live = {};         // id → {ev, seq}: the newest progress event not yet in the list
  var progressSeq = 0;   // the number of the last progress event

  var call = window.VlHost.call;

  function log(text) {
    window.logLine(text);
  }

  function findTask(id) {
    return Object.prototype.hasOwnProperty.call(byId, id) ? byId[id] : null;
  }

  var el = window.VlDom.el;

  // One listener for every row: a row costs no closures, and an action always looks its task up
  // afresh, so it acts on the newest data rather than on what the row was built from.
  function rowOf(node) {
    var rowEl = node && node.closest ? node.closest('.task-row') : null;
    if (!rowEl) return null;
    return state.taskRows[rowEl.getAttribute('data-task-id')] || null;
  }

  function onListClick(ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('button[data-act]') : null;
    var r = b ? rowOf(b) : null;
    if (!r) return;
    if (hooks.poster.act(r, b.getAttribute('data-act'))) return;
    var id = r.id;
    var t = findTask(id);
    switch (b.getAttribute('data-act')) {
      case 'submit':
        submit(id, r);
        break;
      case 'download':
        call('DownloadVideo', [id]).catch(function (err) { log('下载任务 #' + id + ' 失败: ' + T.messageOf(err)); });
        break;
      case 'duplicate':
        call('DuplicateTask', [id]).then(refresh, function (err) { log('复制任务失败: ' + String(err)); });
        break;
      case 'copy-edit':
        if (t) hooks.copyAndEdit(t);
        break;
      case 'edit':
        if (t) hooks.edit(t);
        break;
      case 'delete':
        call('DeleteTask', [id]).then(function () {
          hooks.forgetStoryboard(id);
          return refresh();
        }, function (err) { log('删除任务 #' + id + ' 失败:' + String(err)); });
        break;
    }
  }

  function onListChange(ev) {
    if (!ev.target || !ev.target.classList || !ev.target.classList.contains('task-prompt')) return;
    var r = rowOf(ev.target);
    if (r) commitPrompt(r.id, r);
  }

  // ---- the window of rows ----

  // A row leaving the window keeps what its prompt holds: the edit is saved as a blur would.
  function dropRow(r) {
    if (document.activeElement === r.prompt) commitPrompt(r.id, r);
    Row.release(r);
  }

  function drawRow(r, task) {
    Row.draw(r, task);
    if (live[task.id]) Row.patch(r, live[task.id].ev);
  }

  // Filter, counts and layout from the list; then the rows in view, each drawn again from its task
  // (a drawing also looks again for a result's file, and picks up new model names and limits).
  function render() {
    // Until the first answer the list shows that it is loading, not that it is empty.
    if (!loaded) return;
    if (!rows) {
      rows = hooks.rowWindow.create($('taskList'), {
        rows: state.taskRows,
        build: function (task) { return Row.build(task.id); },
        draw: drawRow,
        drop: dropRow,
        // A row that holds the focus, or a submission's button, stays while it is in the list.
        held: function (r) { return r.submitting || r.el.contains(document.activeElement); },
        empty: el('div', 'task-empty', '暂无任务'),
        label: '任务队列',
      });
    }
    var visible = T.visibleTasks(state.tasks, state.taskFilter);
    var count = T.countText(state.tasks, visible.length, state.taskFilter);
    if ($('taskCount').textContent !== count) $('taskCount').textContent = count;
    rows.show(visible);
  }

  function setTasks(tasks) {
    state.tasks = tasks;
    byId = {};
    for (var i = 0; i < tasks.length; i++) byId[tasks[i].id] = tasks[i];
  }

  // An answer of GetTaskChanges, asked for after progress event `asked`.
  function apply(c, asked) {
    if (!c || typeof c !== 'object') return;
    live = T.progressAfter(live, c, asked);
    setTasks(T.applyChanges(state.tasks, c));
    if (typeof c.version === 'number') version = c.version;
  }

  // Brings the list up to the program's: one request at a time, and a request asked for while one
  // is on its way goes once it is answered (a burst of changes costs two requests, not one each).
  function refresh() {
    if (inflight) {
      if (!queued) queued = inflight.then(function () { queued = null; return refresh(); });
      return queued;
    }
    var asked = progressSeq;
    inflight = call('GetTaskChanges', [version]).then(function (c) { apply(c, asked); }, function (err) {
      if (loaded) log('刷新任务列表失败: ' + T.messageOf(err));
    }).then(function () {
      loaded = true;
      inflight = null;
      render();
    });
    return inflight;
  }

  function onTasksChanged(ev) {
    if (ev && typeof ev === 'object' && ev.version === version && version) return;
    refresh();
  }

  // Shows task `id`: the filter is cleared when it hides the task, and the row takes the focus.
  function jumpTo(id) {
    if (!findTask(id) || !rows) return false;
    if (!rows.has(id)) resetFilter();
    var r = rows.reveal(id);
    if (!r) return false;
    r.el.focus({ preventScroll: true });
    r.el.scrollIntoView({ block: 'nearest' });
    r.el.classList.remove('jumped');
    void r.el.offsetWidth;
    r.el.classList.add('jumped');
    return true;
  }

  // On Enter only: leaving the box is no request to go anywhere.
  function onJump(ev) {
    if (ev.key !== 'Enter') return;
    var box = $('taskJump');
    var text = box.value.trim().replace(/^#/, '');
    if (!text) return;
    var id = /^\d+$/.test(text) ? Number(text) : NaN;
    var found = isFinite(id) && jumpTo(id);
    box.setAttribute('aria-invalid', found ? 'false' : 'true');
    if (!found) log('没有任务 #' + text);
    ev.preventDefault();
  }

  function resetFilter() {
    state.taskFilter.model = '';
    state.taskFilter.status = '';
    $('filterModel').value = '';
    $('filterStatus').value = '';
    render();
  }

  // Progress arrives many times a second, for rows in view or not: the newest of each task is
  // kept until the task itself comes again, so a row built later shows it too; the list's order,
  // filter and counts wait for the change that follows.
  function onProgress(ev) {
    if (!ev || typeof ev !== 'object' || !findTask(ev.id)) return;
    live[ev.id] = { ev: Object.assign({}, live[ev.id] && live[ev.id].ev, ev), seq: ++progressSeq };
    var r = state.taskRows[ev.id];
    if (!r) return;
    var before = r.shownStatus;
    Row.patch(r, ev);
    Row.announceEnding(ev.id, before, r.shownStatus);
  }

  function commitPrompt(id, r) {
    var t = findTask(id);
    if (!t || t.readonly) return;
    var text = r.prompt.value.trim();
    if (text === (t.prompt || '')) return;
    call('UpdateTaskPrompt', [id, text]).then(function () {
      log('已修改任务 #' + id + ' 提示词');
      t.prompt = text;
    }, function (err) { log('修改任务 #' + id + ' 提示词失败: ' + T.messageOf(err)); });
  }

  function submit(id, r) {
    var t = findTask(id);
    if (!t) return;
    if (!T.referenceCount(t)) {
      log('任务 #' + id + ' 没有参考素材，请先添加图片/视频/音频后再提交');
      return;
    }
    r.submitting = true;
    r.btnSubmit.disabled = true;
    r.btnSubmit.textContent = '提交中…';
    var clamped = O.clampDuration(state.models, state.options, t.model, t.duration);
    var fix = String(clamped) !== String(t.duration)
      ? call('UpdateTask', [id, {
        prompt: t.prompt || '', images: t.images || [], videos: t.videos || [], audios: t.audios || [],
        model: t.model || '', aspectRatio: t.aspect_ratio || '9:16', resolution: t.resolution || '',
        duration: String(clamped)
      }]).then(function () {
        log('任务 #' + id + ' 时长不在模型允许范围，已修正为 ' + clamped + ' 秒');
      })
      : Promise.resolve();
    fix.then(function () { return call('SubmitTask', [id]); }).catch(function (err) {
      log('提交任务 #' + id + ' 失败: ' + T.messageOf(err));
    }).then(function () {
      r.submitting = false;
      r.btnSubmit.textContent = '提交';
      var now = findTask(id);
      r.btnSubmit.disabled = !!(now && now.readonly);
    });
  }

  function submitAll() {
    var drafts = state.tasks.filter(function (t) { return t.status === T.DRAFT; });
    if (!drafts.length) {
      log('没有待提交的任务');
      return;
    }
    log('开始一键提交 ' + drafts.length + ' 个待提交任务...');
    drafts.forEach(function (t) {
      call('SubmitTask', [t.id]).catch(function (err) { log('提交任务 #' + t.id + ' 失败: ' + String(err)); });
    });
    refresh();
  }

  function clearDone() {
    call('ClearDoneTasks').then(refresh, function (err) { log('清理已结束任务失败:' + String(err)); });
  }

  function clearAll() {
    if (!window.confirm('确认清空全部任务?')) return;
    call('ClearTasks').then(function () {
      hooks.forgetAllStoryboard();
      return refresh();
    }, function (err) { log('清空任务失败:' + String(err)); });
  }

  function renderStatusFilter() {
    var sel = $('filterStatus');
    T.FILTER_STATUSES.forEach(function (s) {
      var opt = document.createElement('option');
      opt.value = s;
      opt.textContent = s;
      sel.appendChild(opt);
    });
  }

  function init(st, h) {
    state = st;
    hooks = h;
    Row = h.row;
    renderStatusFilter();
    $('filterModel').addEventListener('change', function () {
      state.taskFilter.model = $('filterModel').value;
      render();
    });
    $('filterStatus').addEventListener('change', function () {
      state.taskFilter.status = $('filterStatus').value;
      render();
    });
    $('btnFilterReset').addEventListener('click', resetFilter);
    $('taskJump').addEventListener('keydown', onJump);
    // A number being typed again is not the refused one.
    $('taskJump').addEventListener('input', function () { $('taskJump').removeAttribute('aria-invalid'); });
    $('taskList').addEventListener('click', onListClick);
    $('taskList').addEventListener('change', onListChange);
    $('btnSubmitAll').addEventListener('click', submitAll);
    $('btnClearDone').addEventListener('click', clearDone);
    $('btnClearAll').addEventListener('click', clearAll);
    var on = window.host && window.host.on;
    if (typeof on === 'function') {
      on('tasks:changed', onTasksChanged);
      on('task:progress', onProgress);
    }
  }

  window.VlTaskList = { init: init, reload: refresh, render: render, findTask: findTask, jumpTo: jumpTo };
})();
