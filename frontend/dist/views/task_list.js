// The task list ("3" panel). Rows are built once per task number and then only patched where
// their data changed: a full rebuild would detach the button under the pointer (a lost click)
// and reload every thumbnail.
(function () {
  'use strict';

  var T = window.VlTasks;
  var O = window.VlOptions;
  var RELOAD_DELAY_MS = 600;
  var HISTORY_TIP = '历史任务不能直接改；点「编辑」或「复制并编辑」会生成新任务后再改';
  var EDIT_TIP = '可直接修改提示词,失焦自动保存';

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var reloadTimer = null;
  var placeholder = null;
  var loaded = false;
  var thumbWatcher = null;

  var call = window.VlHost.call;

  function log(text) {
    window.logLine(text);
  }

  function findTask(id) {
    for (var i = 0; i < state.tasks.length; i++) {
      if (state.tasks[i].id === id) return state.tasks[i];
    }
    return null;
  }

  var el = window.VlDom.el;

  // Image thumbnails load when their row scrolls into view.
  function watchThumb(img) {
    if (!thumbWatcher && typeof IntersectionObserver === 'function') {
      thumbWatcher = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting) return;
          thumbWatcher.unobserve(e.target);
          loadThumb(e.target);
        });
      }, { root: $('taskList'), rootMargin: '200px' });
    }
    if (thumbWatcher) thumbWatcher.observe(img);
    else loadThumb(img);
  }

  function loadThumb(thumb) {
    hooks.preview(thumb.getAttribute('data-path')).then(function (uri) {
      if (!uri) return;
      var img = document.createElement('img');
      img.alt = '';
      img.src = uri;
      thumb.textContent = '';
      thumb.appendChild(img);
    });
  }

  function releaseThumbs(row) {
    if (!thumbWatcher) return;
    var imgs = row.el.querySelectorAll('[data-path]');
    for (var i = 0; i < imgs.length; i++) thumbWatcher.unobserve(imgs[i]);
  }

  function buildRow(id) {
    var r = { id: id };
    r.el = el('div', 'task-row');
    r.el.setAttribute('data-task-id', String(id));

    var top = el('div', 'task-top');
    top.appendChild(el('span', 'task-no', '#' + id));
    r.prompt = el('textarea', 'task-prompt');
    r.prompt.rows = 2;
    r.prompt.setAttribute('aria-label', '任务 #' + id + ' 提示词');
    top.appendChild(r.prompt);
    r.status = el('span', 'task-status');
    r.status.appendChild(el('span', 'spin'));
    r.statusText = el('span', 'status-text');
    r.status.appendChild(r.statusText);
    top.appendChild(r.status);
    r.el.appendChild(top);

    var meta = el('div', 'task-meta');
    r.media = el('span', 'task-media');
    r.params = el('span', 'task-params');
    meta.appendChild(r.media);
    meta.appendChild(r.params);
    r.el.appendChild(meta);

    var actions = el('div', 'task-actions');
    r.btnSubmit = button(actions, '提交', 'btn-primary', 'submit');
    button(actions, '下载', '', 'download');
    button(actions, '复制', '', 'duplicate');
    button(actions, '复制并编辑', '', 'copy-edit');
    button(actions, '编辑', '', 'edit');
    button(actions, '删除', 'btn-danger', 'delete');
    r.el.appendChild(actions);

    var bar = el('div', 'task-bar');
    r.bar = el('div', 'task-bar-fill');
    bar.appendChild(r.bar);
    r.el.appendChild(bar);

    r.dl = el('div', 'task-dl');
    r.dl.hidden = true;
    r.error = el('div', 'task-error');
    r.error.hidden = true;
    r.result = el('div', 'task-result');
    r.result.hidden = true;
    r.el.appendChild(r.dl);
    r.el.appendChild(r.error);
    r.el.appendChild(r.result);
    return r;
  }

  function button(parent, text, cls, action) {
    var b = el('button', 'btn btn-sm' + (cls ? ' ' + cls : ''), text);
    b.type = 'button';
    b.setAttribute('data-act', action);
    parent.appendChild(b);
    return b;
  }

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
        call('DuplicateTask', [id]).then(reload, function (err) { log('复制任务失败: ' + String(err)); });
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
          return reload();
        }, function (err) { log('删除任务 #' + id + ' 失败:' + String(err)); });
        break;
    }
  }

  function onListChange(ev) {
    if (!ev.target || !ev.target.classList || !ev.target.classList.contains('task-prompt')) return;
    var r = rowOf(ev.target);
    if (r) commitPrompt(r.id, r);
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
    var hide = text === '';
    if (node.hidden !== hide) node.hidden = hide;
  }

  function setStatus(r, status) {
    if (r.shownStatus === status) return;
    r.shownStatus = status;
    r.statusText.textContent = status;
    var tone = T.statusTone(status);
    r.status.className = 'task-status s-' + status + (tone ? ' s-' + tone : '');
    r.el.classList.toggle('running', T.isRunning(status));
  }

  // An ending is spoken once, politely; the ticks on the way are not.
  function announceEnding(id, before, now) {
    if (before === now || (now !== T.WORDS.DOWNLOADED && now !== T.WORDS.FAILED)) return;
    var live = $('liveStatus');
    if (live) live.textContent = '任务 #' + id + ' ' + now;
  }

  function setProgress(r, progress) {
    var width = T.progressPercent(progress) + '%';
    if (r.width !== width) {
      r.width = width;
      r.bar.style.width = width;
    }
    r.progress = Number(progress) || 0;
  }

  function setStripe(r) {
    var stripe = T.isRunning(r.shownStatus) && !(r.progress > 0);
    if (r.stripe !== stripe) {
      r.stripe = stripe;
      r.el.classList.toggle('stripe', stripe);
    }
  }

  function renderMedia(r, task) {
    var key = T.mediaKey(task);
    if (r.mediaKey === key) return;
    r.mediaKey = key;
    releaseThumbs(r);
    r.media.textContent = '';
    var add = function (paths, make) {
      (Array.isArray(paths) ? paths : []).forEach(function (p) {
        if (!p) return;
        var node = make(p);
        node.title = T.fileName(p);
        r.media.appendChild(node);
      });
    };
    add(task.images, function (p) {
      var thumb = el('span', 'media-thumb', '图');
      thumb.setAttribute('data-path', p);
      watchThumb(thumb);
      return thumb;
    });
    add(task.videos, function () { return el('span', 'media-thumb', '▶'); });
    add(task.audios, function () { return el('span', 'media-thumb', '♪'); });
  }

  function updateRow(r, task) {
    var prompt = task.prompt || '';
    if (r.prompt.value !== prompt && document.activeElement !== r.prompt) {
      r.prompt.value = prompt;
      // As many whole lines as the prompt has, two to four: a shot's lines are never cut in half.
      var lines = prompt.split('\n').length;
      r.prompt.rows = Math.min(4, Math.max(2, lines));
    }
    var limit = hooks.promptLimit(task.model || '');
    if (r.limit !== limit) {
      r.limit = limit;
      if (limit) r.prompt.maxLength = limit;
      else r.prompt.removeAttribute('maxlength');
    }
    var readonly = !!task.readonly;
    if (r.readonly !== readonly) {
      r.readonly = readonly;
      r.prompt.readOnly = readonly;
      r.prompt.title = readonly ? HISTORY_TIP : EDIT_TIP;
    }
    if (!r.submitting) r.btnSubmit.disabled = readonly;
    var status = T.statusOf(task);
    setStatus(r, status);
    renderMedia(r, task);
    var params = T.paramText(task, function (k) { return O.modelLabel(state.models, k); });
    if (r.params.textContent !== params) {
      r.params.textContent = params;
      r.params.title = params;
    }
    setProgress(r, task.progress);
    setStripe(r);
    setText(r.dl, T.downloadLine(status, task.downloaded, task.downloadTotal, task.downloadSpeed));
    setText(r.error, task.errorMsg || '');
    var result = task.video_path ? '✅ ' + task.video_path : r.resultFromEvent ? '✅' : '';
    setText(r.result, result);
    if (r.result.title !== (task.video_path || '')) r.result.title = task.video_path || '';
    hooks.poster.update(r, task);
  }

  function render() {
    // Until the first answer the list shows that it is loading, not that it is empty.
    if (!loaded) return;
    var list = $('taskList');
    var visible = T.visibleTasks(state.tasks, state.taskFilter);
    var wanted = [];
    var keep = {};
    visible.forEach(function (task) {
      var r = state.taskRows[task.id];
      if (!r) r = state.taskRows[task.id] = buildRow(task.id);
      updateRow(r, task);
      wanted.push(r.el);
      keep[task.id] = true;
    });
    var count = T.countText(state.tasks, visible.length, state.taskFilter);
    if ($('taskCount').textContent !== count) $('taskCount').textContent = count;
    Object.keys(state.taskRows).forEach(function (id) {
      if (keep[id]) return;
      var r = state.taskRows[id];
      releaseThumbs(r);
      if (r.el.parentNode) r.el.parentNode.removeChild(r.el);
      delete state.taskRows[id];
    });
    if (!wanted.length) {
      if (!placeholder) placeholder = el('div', 'task-empty', '暂无任务');
      wanted.push(placeholder);
    }
    var children = list.children;
    var same = children.length === wanted.length;
    for (var i = 0; same && i < wanted.length; i++) same = children[i] === wanted[i];
    if (!same) {
      var frag = document.createDocumentFragment();
      wanted.forEach(function (n) { frag.appendChild(n); });
      list.textContent = '';
      list.appendChild(frag);
    }
  }

  function reload() {
    return call('GetTasks').then(null, function () { return []; }).then(function (tasks) {
      state.tasks = Array.isArray(tasks) ? tasks : [];
      loaded = true;
      render();
    });
  }

  // A burst of changes costs one reload, 600 ms after the last.
  function scheduleReload() {
    if (reloadTimer) clearTimeout(reloadTimer);
    reloadTimer = setTimeout(function () {
      reloadTimer = null;
      reload();
    }, RELOAD_DELAY_MS);
  }

  function onProgress(ev) {
    if (!ev || typeof ev !== 'object') return;
    var r = state.taskRows[ev.id];
    if (!r) return;
    if (ev.status) {
      var before = r.shownStatus;
      setStatus(r, String(ev.status));
      announceEnding(ev.id, before, r.shownStatus);
    }
    if (ev.progress !== undefined && ev.progress !== null) setProgress(r, ev.progress);
    setStripe(r);
    setText(r.dl, T.downloadLine(ev.status || r.shownStatus, ev.downloaded, ev.downloadTotal, ev.downloadSpeed));
    if (ev.videoUrl && r.result.hidden) {
      r.resultFromEvent = true;
      setText(r.result, '✅');
    }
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
    reload();
  }

  function clearDone() {
    call('ClearDoneTasks').then(reload, function (err) { log('清理已结束任务失败:' + String(err)); });
  }

  function clearAll() {
    if (!window.confirm('确认清空全部任务?')) return;
    call('ClearTasks').then(function () {
      hooks.forgetAllStoryboard();
      return reload();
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
    renderStatusFilter();
    $('filterModel').addEventListener('change', function () {
      state.taskFilter.model = $('filterModel').value;
      render();
    });
    $('filterStatus').addEventListener('change', function () {
      state.taskFilter.status = $('filterStatus').value;
      render();
    });
    $('btnFilterReset').addEventListener('click', function () {
      state.taskFilter.model = '';
      state.taskFilter.status = '';
      $('filterModel').value = '';
      $('filterStatus').value = '';
      render();
    });
    $('taskList').addEventListener('click', onListClick);
    $('taskList').addEventListener('change', onListChange);
    $('btnSubmitAll').addEventListener('click', submitAll);
    $('btnClearDone').addEventListener('click', clearDone);
    $('btnClearAll').addEventListener('click', clearAll);
    var on = window.host && window.host.on;
    if (typeof on === 'function') {
      on('tasks:changed', scheduleReload);
      on('task:progress', onProgress);
    }
  }

  window.VlTaskList = { init: init, reload: reload, render: render, findTask: findTask };
})();
