// The task composer: prompt, reference slots, options, add / save, edit modes.
(function () {
  'use strict';

  var T = window.VlTasks;
  var O = window.VlOptions;
  var P = null;
  var KINDS = [
    { kind: 'image', list: 'images', word: '图', title: '图片素材' },
    { kind: 'video', list: 'videos', word: '视频', title: '视频素材' },
    { kind: 'audio', list: 'audios', word: '音频', title: '音频素材' }
  ];

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var pendingPick = null;

  var call = window.VlHost.call;

  function log(text) {
    window.logLine(text);
  }

  function kindInfo(kind) {
    for (var i = 0; i < KINDS.length; i++) if (KINDS[i].kind === kind) return KINDS[i];
    return null;
  }

  function dropEmpty() {
    KINDS.forEach(function (k) {
      var paths = state.draft[k.list];
      var flags = state.slotAuto[k.list];
      for (var i = paths.length - 1; i >= 0; i--) {
        if (!paths[i]) {
          paths.splice(i, 1);
          flags.splice(i, 1);
        }
      }
    });
  }

  function renderSlots() {
    dropEmpty();
    var limit = P.referenceLimit();
    var total = state.draft.images.length + state.draft.videos.length + state.draft.audios.length;
    var tip = limit ? '当前模型/时长最多 ' + limit + ' 个参考素材（图片+视频+音频合计）' : '当前模型未限制参考素材数量';
    KINDS.forEach(function (k) {
      var row = document.querySelector('.slot-row[data-kind="' + k.kind + '"]');
      var title = row.querySelector('.slot-title');
      title.textContent = k.title + ' (' + state.draft[k.list].length + '个):';
      title.title = tip;
      var box = row.querySelector('.slots');
      box.textContent = '';
      state.draft[k.list].forEach(function (path, i) {
        box.appendChild(filledSlot(k, path, i));
      });
      if (!limit || total < limit) box.appendChild(emptySlot(k, state.draft[k.list].length));
    });
  }

  function filledSlot(k, path, index) {
    var slot = document.createElement('button');
    slot.type = 'button';
    slot.className = 'slot filled';
    slot.title = T.fileName(path);
    // What the slot holds, for a screen reader: its kind, its place and the file.
    slot.appendChild(hiddenText(k.word + ' ' + (index + 1) + '：' + T.fileName(path) + '，按 Delete 移除'));
    if (k.kind === 'image') {
      var img = document.createElement('img');
      img.alt = '';
      slot.appendChild(img);
      hooks.preview(path).then(function (uri) {
        if (uri) img.src = uri;
        else slot.replaceChild(document.createTextNode(k.word), img);
      });
    } else {
      slot.appendChild(document.createTextNode(k.word));
    }
    var remove = document.createElement('span');
    remove.className = 'slot-remove';
    remove.textContent = '✕';
    remove.title = '移除';
    remove.setAttribute('aria-hidden', 'true');
    remove.addEventListener('click', function (ev) {
      ev.stopPropagation();
      state.draft[k.list].splice(index, 1);
      state.slotAuto[k.list].splice(index, 1);
      renderSlots();
    });
    slot.appendChild(remove);
    slot.addEventListener('click', function () { pickInto(k, index); });
    // The remove mark is for the mouse; from the keyboard, Delete on the slot does the same.
    slot.addEventListener('keydown', function (ev) {
      if (ev.key === 'Delete' || ev.key === 'Backspace') {
        ev.preventDefault();
        remove.click();
      }
    });
    return slot;
  }

  function hiddenText(text) {
    var span = document.createElement('span');
    span.className = 'sr-only';
    span.textContent = text;
    return span;
  }

  function emptySlot(k, index) {
    var slot = document.createElement('button');
    slot.type = 'button';
    slot.className = 'slot';
    slot.appendChild(hiddenText(k.word + ' ' + (index + 1) + '：空，'));
    slot.appendChild(document.createTextNode('点击添加'));
    slot.addEventListener('click', function () { pickInto(k, index); });
    return slot;
  }

  function place(k, index, path) {
    state.draft[k.list][index] = path;
    state.slotAuto[k.list][index] = false;
    renderSlots();
    log('已放入' + k.word + '素材: ' + T.fileName(path));
  }

  function takeFirstMatching(k, index, paths) {
    var list = Array.isArray(paths) ? paths.filter(Boolean) : [];
    if (!list.length) return;
    for (var i = 0; i < list.length; i++) {
      if (T.kindOf(list[i]) === k.kind) {
        place(k, index, list[i]);
        return;
      }
    }
    log('所选文件没有匹配的' + k.word + '素材');
  }

  // Where the page runs in a plain browser against serve mode there is no native dialog: the
  // browser's own file input picks, and the local server stores the files and names their paths.
  function importPicker() {
    var rt = window.__velloranRuntime;
    return rt && rt.picker === 'import' && typeof rt.importFiles === 'function' ? rt : null;
  }

  function pickInto(k, index) {
    if (state.selected) {
      if (state.selectedType !== k.kind) {
        log('所选素材类型不匹配' + k.word + '槽位');
        return;
      }
      place(k, index, state.selected);
      return;
    }
    if (importPicker()) {
      pendingPick = { k: k, index: index };
      var input = $('slotFileInput');
      input.value = '';
      input.click();
      return;
    }
    call('OpenAssetFiles').then(function (paths) {
      takeFirstMatching(k, index, paths);
    }, function (err) { log('选择素材失败: ' + String(err)); });
  }

  function onFilesChosen() {
    var input = $('slotFileInput');
    var pick = pendingPick;
    pendingPick = null;
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';
    var rt = importPicker();
    if (!pick || !files.length || !rt) return;
    Promise.resolve().then(function () { return rt.importFiles(files, {}); }).then(function (items) {
      var paths = (Array.isArray(items) ? items : []).map(function (it) { return it && it.path; });
      takeFirstMatching(pick.k, pick.index, paths);
    }, function (err) { log('选择素材失败: ' + String(err)); });
  }

  function setEditMode(id) {
    state.editId = id;
    var editing = id !== null;
    $('btnAddTask').textContent = editing ? '保存修改 #' + id : '添加到任务列表';
    $('btnCancelEdit').hidden = !editing;
  }

  function clearComposer() {
    $('promptInput').value = '';
    KINDS.forEach(function (k) {
      state.draft[k.list] = [];
      state.slotAuto[k.list] = [];
    });
    renderSlots();
    $('promptInput').dispatchEvent(new Event('input'));
  }

  function add() {
    var prompt = $('promptInput').value.trim();
    if (!prompt) {
      log('提示词为空');
      return;
    }
    var limit = P.promptLimit();
    var n = O.charCount(prompt);
    if (limit && n > limit) {
      log('提示词超过 ' + limit + ' 字（当前 ' + n + ' 字），请精简后再添加');
      return;
    }
    dropEmpty();
    var request = {
      prompt: prompt,
      images: state.draft.images.slice(),
      videos: state.draft.videos.slice(),
      audios: state.draft.audios.slice(),
      model: $('optModel').value,
      aspectRatio: $('optAspect').value,
      resolution: $('optResolution').value,
      duration: String(P.clampedDuration())
    };
    var auto = $('chkAutoSubmit').checked;
    var editId = state.editId;
    var btn = $('btnAddTask');
    btn.disabled = true;
    var saved = editId !== null
      ? call('UpdateTask', [editId, request]).then(function () {
        setEditMode(null);
        log(auto ? '已更新任务 #' + editId + ',自动重新提交...' : '已更新任务 #' + editId + ' (待提交)');
        return editId;
      })
      : call('CreateTask', [request]).then(function (id) {
        log(auto ? '已创建任务 #' + id + ',自动开始提交...' : '已创建任务 #' + id + ' (待提交)');
        return id;
      });
    saved.then(function (id) {
      clearComposer();
      hooks.reloadTasks();
      if (auto) {
        call('SubmitTask', [id]).catch(function (err) {
          log('自动提交任务 #' + id + ' 失败: ' + T.messageOf(err));
        });
      }
    }, function (err) {
      log((editId !== null ? '更新任务失败: ' : '创建任务失败: ') + T.messageOf(err));
    }).then(function () { btn.disabled = false; });
  }

  function loadTask(task) {
    $('promptInput').value = task.prompt || '';
    KINDS.forEach(function (k) {
      var paths = Array.isArray(task[k.list]) ? task[k.list].slice() : [];
      state.draft[k.list] = paths;
      state.slotAuto[k.list] = paths.map(function () { return false; });
    });
    P.loadOptions(task);
    renderSlots();
    // The listeners learn the text changed, but a loaded task is as its user left it: nothing is
    // matched into it or rewritten until the user types.
    $('promptInput').dispatchEvent(new CustomEvent('input', { detail: { loaded: true } }));
  }

  function copyAndEdit(task) {
    setEditMode(null);
    loadTask(task);
    log('已载入任务 #' + task.id + ' 到编辑器');
    $('promptInput').focus();
  }

  // A history task is the service's read-only snapshot: editing it in place could not be
  // submitted and the next history merge would overwrite it, so it becomes a new task.
  function edit(task) {
    if (task.readonly) {
      copyAndEdit(task);
      log('历史任务 #' + task.id + ' 已作为新任务载入,保存后生成新任务(原历史记录不变)');
      return;
    }
    setEditMode(task.id);
    loadTask(task);
    log('已载入任务 #' + task.id + ' 到编辑器,保存后保持原编号');
    $('promptInput').focus();
  }

  function cancelEdit() {
    var id = state.editId;
    setEditMode(null);
    log('已取消编辑' + (id !== null ? ' #' + id : '') + ',后续添加将创建新任务');
  }

  function init(st, h) {
    state = st;
    hooks = h;
    P = h.options;
    $('btnAddTask').addEventListener('click', add);
    $('btnCancelEdit').addEventListener('click', cancelEdit);
    $('slotFileInput').addEventListener('change', onFilesChosen);
    $('promptInput').addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
        ev.preventDefault();
        add();
      }
    });
    $('chkAutoMatch').addEventListener('change', function () {
      state.settings.autoMatch = $('chkAutoMatch').checked;
      call('SetAutoMatch', [state.settings.autoMatch]).catch(function () {});
    });
  }

  window.VlComposer = {
    init: init,
    renderSlots: renderSlots,
    edit: edit,
    copyAndEdit: copyAndEdit,
    kindInfo: kindInfo
  };
})();
