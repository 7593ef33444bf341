// Workbench, first form: version, sign-in state, new task and the live task list and log.
(function () {
  'use strict';

  var host = window.host || { app: {}, caps: {}, on: function () {} };
  var app = host.app || {};

  // A batch submit or a history merge fires "tasks:changed" in bursts; one reload per burst.
  var RELOAD_COALESCE_MS = 600;
  var LOG_LIMIT = 500;

  var els = {};
  var reloadTimer = null;
  var listSeq = 0;
  var authSeq = 0;

  function $(id) {
    return document.getElementById(id);
  }

  function errText(err) {
    if (err && typeof err === 'object' && err.message) return String(err.message);
    return String(err);
  }

  function has(name) {
    return typeof app[name] === 'function';
  }

  function setStatus(msg, isError) {
    if (!els.status) return;
    els.status.textContent = msg || '';
    els.status.classList.toggle('error', !!isError);
  }

  function appendLog(line, isError) {
    if (!els.log) return;
    var div = document.createElement('div');
    div.className = 'log-line' + (isError ? ' error' : '');
    var t = new Date();
    var hh = String(t.getHours()).padStart(2, '0');
    var mm = String(t.getMinutes()).padStart(2, '0');
    var ss = String(t.getSeconds()).padStart(2, '0');
    div.textContent = '[' + hh + ':' + mm + ':' + ss + '] ' + line;
    var stick = els.log.scrollTop + els.log.clientHeight >= els.log.scrollHeight - 4;
    els.log.appendChild(div);
    while (els.log.childElementCount > LOG_LIMIT) els.log.removeChild(els.log.firstElementChild);
    if (stick) els.log.scrollTop = els.log.scrollHeight;
  }

  function reportError(what, err) {
    var msg = what + '：' + errText(err);
    setStatus(msg, true);
    appendLog(msg, true);
  }

  // ---- sign-in state ----

  function showAuth(state) {
    var authed = !!(state && state.authed);
    var account = authed ? String(state.account || '已登录') : '';
    els.authLabel.textContent = authed ? account : '未登录';
    els.authLabel.classList.toggle('authed', authed);
    if (authed && state.balance !== undefined && state.balance !== null && state.balance !== '') {
      els.authLabel.title = '余额：' + state.balance;
    } else {
      els.authLabel.removeAttribute('title');
    }
    if (els.studioAuth) {
      els.studioAuth.textContent = authed ? account : '未登录';
      els.studioAuth.classList.toggle('muted', !authed);
    }
    if (els.topup) els.topup.hidden = !authed;
  }

  function loadAuth() {
    if (!has('AuthState')) return Promise.resolve();
    var seq = ++authSeq;
    return app.AuthState().then(function (state) {
      if (seq === authSeq) showAuth(state);
    }, function (err) {
      reportError('读取登录状态失败', err);
    });
  }

  // ---- task list ----

  function stateClass(status) {
    switch (status) {
      case '已完成':
      case '已下载':
        return 'done';
      case '失败':
      case '超时':
      case '下载失败':
        return 'failed';
      case '提交中':
      case '排队中':
      case '生成中':
      case '下载中':
        return 'busy';
      default:
        return 'idle';
    }
  }

  function progressText(p) {
    var n = Number(p);
    if (!isFinite(n) || n <= 0) return '';
    return Math.round(Math.min(n, 100)) + '%';
  }

  function cell(cls, text) {
    var span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    return span;
  }

  function renderRow(t) {
    var row = document.createElement('div');
    row.className = 'task-row';
    row.setAttribute('data-task-id', String(t.id));
    row.setAttribute('data-state', stateClass(t.status));
    row.appendChild(cell('task-id', '#' + t.id));
    row.appendChild(cell('task-status', t.status || ''));
    row.appendChild(cell('task-progress', progressText(t.progress)));
    var prompt = cell('task-prompt', t.prompt || '');
    prompt.title = t.prompt || '';
    row.appendChild(prompt);
    var err = t.errorMsg || t.error_msg;
    if (err) row.title = err;
    return row;
  }

  function renderTasks(list) {
    var tasks = Array.isArray(list) ? list : [];
    var frag = document.createDocumentFragment();
    tasks.forEach(function (t) {
      if (t && t.id !== undefined && t.id !== null) frag.appendChild(renderRow(t));
    });
    els.taskList.replaceChildren(frag);
    els.taskEmpty.hidden = els.taskList.childElementCount > 0;
    els.taskCount.textContent = tasks.length ? '共 ' + tasks.length + ' 个' : '';
  }

  function loadTasks() {
    if (!has('GetTasks')) return Promise.resolve();
    // Answers may overtake each other; only the latest request may draw the list.
    var seq = ++listSeq;
    return app.GetTasks().then(function (list) {
      if (seq === listSeq) renderTasks(list);
    }, function (err) {
      reportError('读取任务列表失败', err);
    });
  }

  function scheduleReload() {
    if (reloadTimer !== null) return;
    reloadTimer = setTimeout(function () {
      reloadTimer = null;
      loadTasks();
    }, RELOAD_COALESCE_MS);
  }

  function findRow(id) {
    var rows = els.taskList.children;
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].getAttribute('data-task-id') === String(id)) return rows[i];
    }
    return null;
  }

  function patchProgress(p) {
    if (!p || p.id === undefined || p.id === null) return;
    var row = findRow(p.id);
    if (!row) {
      // A task we have not drawn yet: the list is behind, fetch it.
      scheduleReload();
      return;
    }
    if (p.status) {
      row.querySelector('.task-status').textContent = p.status;
      row.setAttribute('data-state', stateClass(p.status));
    }
    if (p.progress !== undefined) {
      row.querySelector('.task-progress').textContent = progressText(p.progress);
    }
  }

  // ---- new task ----

  function createTask() {
    if (!has('CreateTask')) {
      setStatus('当前环境不支持创建任务', true);
      return;
    }
    var prompt = els.prompt.value;
    els.newTask.disabled = true;
    setStatus('正在创建任务……');
    app.CreateTask({
      prompt: prompt,
      images: [],
      videos: [],
      audios: [],
      model: '',
      aspectRatio: '',
      resolution: '',
      duration: ''
    }).then(function (id) {
      setStatus('已创建任务 #' + id);
      if (els.prompt.value === prompt) els.prompt.value = '';
    }, function (err) {
      reportError('创建任务失败', err);
    }).then(function () {
      els.newTask.disabled = false;
    });
  }

  // ---- login modal (the sign-in flow itself comes with the account features) ----

  function openModal(el) {
    if (el) el.classList.remove('hidden');
  }

  function closeModal(el) {
    if (el) el.classList.add('hidden');
  }

  function bindModals() {
    var login = $('loginModal');
    var media = $('mediaPlayerModal');
    if (els.login) {
      els.login.addEventListener('click', function () {
        openModal(login);
        var user = $('loginUser');
        if (user) user.focus();
      });
    }
    var closeLogin = $('btnLoginClose');
    if (closeLogin) closeLogin.addEventListener('click', function () { closeModal(login); });
    var submit = $('btnLoginSubmit');
    if (submit) {
      submit.addEventListener('click', function () {
        var msg = $('loginMsg');
        if (msg) msg.textContent = '登录功能即将开放';
      });
    }
    var closeMedia = $('btnMediaClose');
    if (closeMedia) closeMedia.addEventListener('click', function () { closeModal(media); });
    [login, media].forEach(function (m) {
      if (!m) return;
      m.addEventListener('click', function (ev) {
        if (ev.target === m) closeModal(m);
      });
    });
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') {
        closeModal(login);
        closeModal(media);
      }
    });
  }

  // ---- start ----

  function start() {
    els.version = $('appVersion');
    els.authLabel = $('authLabel');
    els.studioAuth = $('studioAuth');
    els.topup = $('btnTopup');
    els.login = $('btnLogin');
    els.prompt = $('promptInput');
    els.newTask = $('btnNewTask');
    els.status = $('wbStatus');
    els.taskList = $('taskList');
    els.taskEmpty = $('taskEmpty');
    els.taskCount = $('taskCount');
    els.log = $('logList');

    els.newTask.addEventListener('click', createTask);
    bindModals();

    host.on('tasks:changed', scheduleReload);
    host.on('task:progress', patchProgress);
    host.on('app:log', function (p) {
      if (p && p.text !== undefined && p.text !== null) appendLog(String(p.text));
    });
    host.on('auth:changed', loadAuth);

    window.__UIReady = true;

    if (has('GetAppVersion')) {
      app.GetAppVersion().then(function (v) {
        els.version.textContent = String(v);
      }, function (err) {
        reportError('读取版本失败', err);
      });
    }
    loadAuth();
    loadTasks();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
