// One task's row in the task list: built once, then only patched where its task changed.
(function () {
  'use strict';

  var T = window.VlTasks;
  var HISTORY_TIP = '历史任务不能直接改；点「编辑」或「复制并编辑」会生成新任务后再改';
  var EDIT_TIP = '可直接修改提示词,失焦自动保存';
  var el = window.VlDom.el;
  var $ = function (id) { return document.getElementById(id); };
  var hooks = null;
  var thumbWatcher = null;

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

  function build(id) {
    var r = { id: id };
    r.el = el('div', 'task-row');
    r.el.setAttribute('data-task-id', String(id));
    r.el.setAttribute('role', 'listitem');
    r.el.tabIndex = -1;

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
    var box = $('liveStatus');
    if (box) box.textContent = '任务 #' + id + ' ' + now;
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

  function draw(r, task) {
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
    var params = T.paramText(task, hooks.modelLabel);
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

  // What a progress event says, over what the row shows.
  function patch(r, ev) {
    if (ev.status) setStatus(r, String(ev.status));
    if (ev.progress !== undefined && ev.progress !== null) setProgress(r, ev.progress);
    setStripe(r);
    setText(r.dl, T.downloadLine(ev.status || r.shownStatus, ev.downloaded, ev.downloadTotal, ev.downloadSpeed));
    if (ev.videoUrl && r.result.hidden) {
      r.resultFromEvent = true;
      setText(r.result, '✅');
    }
  }

  // hooks: preview(path) → a picture's address, promptLimit(model), modelLabel(key), poster (the
  // result poster view).
  function init(h) {
    hooks = h;
  }

  window.VlTaskRow = {
    init: init, build: build, draw: draw, patch: patch, release: releaseThumbs, announceEnding: announceEnding
  };
})();
