// The left column: a script parsed into shot tasks, the text-to-image list whose pictures go into
// those tasks by entity, the full-auto run, and the composer's batch import of a shot script.
(function () {
  'use strict';

  var S = window.VlStoryboard;
  var A = window.VlAssets;
  var O = window.VlOptions;
  var T = window.VlTasks;
  var KEY_T2I = 'vl_t2i_v1';
  var KEY_LAST = 'vl_sb_last_v1';
  var KEY_RECORDS = 'vl_sb_task_entities_v1';
  var MAX_IMAGES = 9;

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var script = { path: '', text: null };
  var busy = false;
  var t2i = [];
  var assetDirChecked = false;

  function host() { return window.host || { app: {} }; }
  var call = window.VlHost.call;
  var has = window.VlHost.has;
  function log(text) { window.logLine(text); }
  function msg(err) { return T.messageOf(err); }
  function importPicker() {
    var rt = window.__velloranRuntime;
    return rt && rt.picker === 'import' && typeof rt.importFiles === 'function' ? rt : null;
  }

  // ---- browser storage: failures only lose persistence ----

  function load(key) {
    try {
      var raw = window.localStorage.getItem(key);
      return raw ? JSON.parse(raw) : null;
    } catch (err) { return null; }
  }
  function save(key, value) {
    try { window.localStorage.setItem(key, JSON.stringify(value)); } catch (err) { /* private mode, full quota */ }
  }

  function records() { return state.sb.entities; }
  function setRecords(r) {
    state.sb.entities = r;
    save(KEY_RECORDS, r);
  }
  function lastResult() {
    var last = load(KEY_LAST);
    return last && last.res && Array.isArray(last.res.shots) && last.res.shots.length ? last : null;
  }

  // ---- host functions: the host record's own first, then the bound methods ----

  function storyboardFn() {
    var h = host();
    if (typeof h.parseStoryboard === 'function') return h.parseStoryboard;
    if (h.app && typeof h.app.parseStoryboard === 'function') return h.app.parseStoryboard;
    if (has('StoryboardParse')) {
      return function (req) { return call('StoryboardParse', [req.script, req.durationMode, req.quality]); };
    }
    return null;
  }
  function imageFn() {
    var h = host();
    if (typeof h.generateImage === 'function') return h.generateImage;
    if (h.app && typeof h.app.generateImage === 'function') return h.app.generateImage;
    if (has('GenerateImage')) return function (req) { return call('GenerateImage', [req]); };
    return null;
  }
  function ensureFn() {
    var h = host();
    if (typeof h.ensureAssetDir === 'function') return h.ensureAssetDir;
    if (has('EnsureAssetDir')) return function () { return call('EnsureAssetDir'); };
    return null;
  }

  // ---- choosing a script: a native dialog, or in a plain browser a file imported by the server ----

  var pendingScript = null;

  function pickScript() {
    var rt = importPicker();
    if (rt) {
      return new Promise(function (resolve, reject) {
        pendingScript = { resolve: resolve, reject: reject };
        var input = $('scriptFileInput');
        input.value = '';
        input.click();
      });
    }
    return call('OpenStoryboardFile').then(function (p) { return typeof p === 'string' ? p : ''; });
  }

  function onScriptChosen() {
    var input = $('scriptFileInput');
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';
    var waiting = pendingScript;
    pendingScript = null;
    if (!waiting) return;
    if (!files.length) {
      waiting.resolve('');
      return;
    }
    Promise.resolve().then(function () { return importPicker().importFiles([files[0]], { kind: 'script' }); })
      .then(function (items) { waiting.resolve(items && items[0] && items[0].path ? items[0].path : ''); }, waiting.reject);
  }

  function chooseScript() {
    pickScript().then(function (path) {
      if (!path) return;
      script = { path: path, text: null };
      var label = $('sbScriptLabel');
      label.textContent = T.fileName(path);
      label.title = path;
      log('已选择剧本: ' + T.fileName(path));
    }, function (err) { log('选择剧本失败: ' + msg(err)); });
  }

  // ---- the composer's current choices ----

  function composerChoice() {
    var model = $('optModel').value;
    return {
      model: model,
      aspectRatio: $('optAspect').value,
      resolution: $('optResolution').value,
      clamp: function (secs) { return O.clampDuration(state.models, state.options, model, secs); },
      limit: hooks.promptLimit(model)
    };
  }

  // The pool for label lines: the library plus the files beside a local script.
  function assetPool(path) {
    var pool = state.assets.slice();
    if (!path || /^web\//.test(path)) return Promise.resolve(pool);
    var cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    if (cut <= 0) return Promise.resolve(pool);
    return call('ScanAssetDir', [path.slice(0, cut)]).then(function (items) {
      var known = {};
      pool.forEach(function (a) { known[a.path] = true; });
      var extra = (Array.isArray(items) ? items : []).filter(function (a) { return a && a.path && !known[a.path]; });
      if (extra.length) log('自动匹配: 扫描剧本目录素材 ' + extra.length + ' 项');
      return pool.concat(extra);
    }, function () { return pool; });
  }

  // ---- panel 1: the parse ----

  function confirmParse() {
    if (busy) return;
    if (!script.path) {
      log('请先选择剧本');
      return;
    }
    var c = composerChoice();
    var body = $('sbConfirmBody');
    body.textContent = '';
    var mode = $('sbDuration');
    var quality = $('sbQuality');
    var auto = $('chkSbAuto').checked;
    var rows = [
      ['剧本', T.fileName(script.path), script.path],
      ['分镜时长', mode.selectedOptions[0].textContent],
      ['分镜模型', quality.selectedOptions[0].textContent],
      ['视频模型', c.model ? O.modelLabel(state.models, c.model) : '未选择'],
      ['画面比例', c.aspectRatio || '-'],
      ['分辨率', c.resolution || '-'],
      ['每条预计扣费', O.parseCostText(state.models, state.options, c.model, c.resolution, mode.value)],
      ['执行方式', auto ? '全自动（解析 → 生图 → 补素材 → 提交）' : '仅解析并生成任务']
    ];
    var dl = document.createElement('dl');
    dl.className = 'confirm-rows';
    rows.forEach(function (r) {
      var dt = document.createElement('dt');
      dt.textContent = r[0];
      var dd = document.createElement('dd');
      dd.textContent = r[1];
      if (r[2]) dd.title = r[2];
      dl.appendChild(dt);
      dl.appendChild(dd);
    });
    body.appendChild(dl);
    if (!String(state.settings.assetDir || '').trim()) {
      var warn = document.createElement('p');
      warn.className = 'confirm-warn';
      warn.textContent = '素材资产库未设置：生图时会自动创建客户端目录下的 image 目录，并把它设为素材库。';
      body.appendChild(warn);
    }
    var note = document.createElement('p');
    note.className = 'muted';
    note.textContent = '确认后将调用分镜服务，长剧本可能需要几分钟。';
    body.appendChild(note);
    var buttons = document.createElement('div');
    buttons.className = 'modal-buttons';
    var ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'btn btn-primary';
    ok.id = 'btnSbConfirm';
    ok.textContent = '确认解析';
    var cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn';
    cancel.textContent = '取消';
    buttons.appendChild(ok);
    buttons.appendChild(cancel);
    body.appendChild(buttons);
    var modal = $('sbConfirmModal');
    var close = function () { modal.classList.add('hidden'); };
    ok.addEventListener('click', function () {
      close();
      parse();
    });
    cancel.addEventListener('click', close);
    modal.classList.remove('hidden');
    ok.focus();
  }

  function progress(text) {
    $('sbProgress').textContent = text;
    log(text);
  }

  function readScript() {
    if (script.text !== null) return Promise.resolve(script.text);
    return call('ReadTextFile', [script.path]).then(function (t) {
      script.text = typeof t === 'string' ? t : '';
      return script.text;
    });
  }

  function parse() {
    if (busy) return Promise.resolve();
    if (!script.path) {
      log('请先选择剧本');
      return Promise.resolve();
    }
    return readScript().then(function (text) {
      if (!String(text).trim()) {
        log('剧本内容为空');
        return;
      }
      var fn = storyboardFn();
      if (!fn) {
        progress('当前客户端不支持剧本解析，请升级客户端或使用网页端测试版');
        return;
      }
      var auto = $('chkSbAuto').checked;
      var btn = $('btnSbParse');
      var status = $('sbStatus');
      var label = auto ? '全自动运行中' : '解析中';
      var btnText = btn.textContent, statusText = status.textContent;
      busy = true;
      btn.disabled = true;
      $('panelSb').classList.add('busy');
      var started = Date.now();
      var tick = function () {
        var s = Math.floor((Date.now() - started) / 1000);
        btn.textContent = label + '… ' + s + 's';
        status.textContent = label + ' ' + s + 's';
      };
      tick();
      var watch = setInterval(tick, 1000);
      progress(auto ? '正在解析剧本（完成后自动生图 / 补素材 / 提交）...' : '正在解析剧本（长剧本可能需要几分钟，请勿关闭页面）...');
      return Promise.resolve().then(function () {
        return fn({ script: text, durationMode: $('sbDuration').value, quality: $('sbQuality').value });
      }).then(function (res) {
        var result = S.readResult(res);
        if (!result) throw new Error('返回内容不是分镜 JSON');
        save(KEY_LAST, { at: Date.now(), res: result });
        renderReuse();
        return apply(result, auto ? false : $('chkAutoSubmit').checked).then(function (ids) {
          progress('解析完成: ' + result.shots.length + ' 个分镜');
          if (auto) return pipeline(ids);
        });
      }).catch(function (err) {
        progress('解析失败: ' + msg(err));
      }).then(function () {
        clearInterval(watch);
        btn.textContent = btnText;
        status.textContent = statusText;
        busy = false;
        btn.disabled = false;
        $('panelSb').classList.remove('busy');
      });
    }, function (err) { log('读取剧本失败: ' + msg(err)); });
  }

  // Tasks from a storyboard; answers the numbers created.
  function apply(result, submit) {
    var c = composerChoice();
    return assetPool(script.path).then(function (pool) {
      var autoMatch = !!state.settings.autoMatch;
      var created = [];
      var bare = 0;
      var chain = Promise.resolve();
      result.shots.forEach(function (shot) {
        if (!shot) return;
        chain = chain.then(function () {
          var text = S.shotText(result, shot);
          var refs = { prompt: text, images: [] };
          if (autoMatch && pool.length) refs = A.extractLabelRefs(text, pool, true);
          var images = [];
          refs.images.concat(S.shotEntityImages(result, shot, t2i)).forEach(function (p) {
            if (images.indexOf(p) < 0 && images.length < MAX_IMAGES) images.push(p);
          });
          if (autoMatch && !images.length) bare++;
          if (c.limit && O.charCount(refs.prompt) > c.limit) {
            log('分镜 ' + shot.id + ' 跳过: 提示词超过模型上限 ' + c.limit + ' 字');
            return;
          }
          return call('CreateTask', [{
            prompt: refs.prompt, images: images, videos: [], audios: [], model: c.model,
            aspectRatio: c.aspectRatio, resolution: c.resolution, duration: String(c.clamp(shot.duration))
          }]).then(function (id) {
            created.push(id);
            setRecords(S.putRecord(records(), id, S.entityRecord(result, shot, refs.prompt, Date.now())));
            if (submit) {
              call('SubmitTask', [id]).catch(function (err) { log('提交任务 #' + id + ' 失败: ' + msg(err)); });
            }
          }, function (err) { log('分镜 ' + shot.id + ' 添加失败: ' + msg(err)); });
        });
      });
      return chain.then(function () {
        log('剧本解析完成: 新增 ' + created.length + ' 个任务' +
          (bare ? '（' + bare + ' 条暂无可匹配参考图，生图后按实体自动补入）' : ''));
        t2i = S.t2iFromResult(result, t2i);
        storeT2i();
        renderT2i();
        return Promise.resolve(hooks.reloadTasks()).then(function () { return created; });
      });
    });
  }

  function renderReuse() {
    var last = lastResult();
    var btn = $('btnSbReuse');
    btn.disabled = !last;
    btn.title = last
      ? '复用 ' + new Date(last.at).toLocaleString() + ' 的解析结果（' + last.res.shots.length + ' 个分镜），按当前模型/参数重建任务'
      : '还没有可复用的解析结果';
  }

  function reuse() {
    var last = lastResult();
    if (!last) {
      log('还没有可复用的解析结果，请先解析一次剧本');
      return;
    }
    if (busy) return;
    if (!window.confirm('将清空当前任务列表，并按当前视频模型/参数重新添加 ' + last.res.shots.length + ' 个任务（不会重新解析）。继续？')) return;
    call('ClearTasks').then(function () {
      setRecords({});
      return hooks.reloadTasks();
    }).then(function () {
      return apply(last.res, $('chkAutoSubmit').checked).then(function (ids) {
        log('重新添加任务完成: ' + ids.length + ' 条（未重新解析）');
      });
    }, function (err) { log('清空任务失败: ' + msg(err)); });
  }

  // ---- panel 2: text to image ----

  function storeT2i() { save(KEY_T2I, S.t2iForStore(t2i)); }

  function renderT2i() {
    var box = $('t2iList');
    box.textContent = '';
    t2i.forEach(function (e, i) {
      var card = document.createElement('div');
      card.className = 't2i-card' + (e.manual ? ' manual' : '');
      card.dataset.index = String(i);
      var head = document.createElement('div');
      head.className = 't2i-head';
      var name = document.createElement('span');
      name.className = 't2i-name';
      name.textContent = e.name || '未命名';
      var kind = document.createElement('span');
      kind.className = 't2i-kind';
      kind.textContent = e.kind;
      var gen = document.createElement('button');
      gen.type = 'button';
      gen.className = 'btn btn-sm t2i-gen';
      gen.textContent = '生成';
      head.appendChild(name);
      head.appendChild(kind);
      head.appendChild(gen);
      var prompt = document.createElement('textarea');
      prompt.className = 't2i-prompt';
      prompt.rows = 2;
      prompt.value = e.prompt;
      prompt.placeholder = e.manual ? '手动输入提示词（不导剧本也能直接生成）' : '生图提示词';
      prompt.addEventListener('change', function () {
        e.prompt = prompt.value;
        storeT2i();
        renderSummary();
      });
      var bar = document.createElement('div');
      bar.className = 't2i-bar';
      var fill = document.createElement('div');
      fill.className = 't2i-bar-fill';
      fill.style.width = (e.assetPath ? 100 : 0) + '%';
      bar.appendChild(fill);
      var st = document.createElement('div');
      st.className = 't2i-status' + (e.status === '失败' ? ' s-red' : e.status === '已生成' ? ' s-green' : '');
      st.textContent = e.status;
      if (e.assetPath) st.title = e.assetPath;
      card.appendChild(head);
      card.appendChild(prompt);
      card.appendChild(bar);
      card.appendChild(st);
      gen.addEventListener('click', function () { generate(e); });
      e.view = { card: card, gen: gen, fill: fill, status: st, bar: bar };
      box.appendChild(card);
    });
    renderSummary();
  }

  function renderSummary() { $('t2iSummary').textContent = S.t2iSummary(t2i); }

  function ensureAssetDir() {
    if (String(state.settings.assetDir || '').trim() && assetDirChecked) return Promise.resolve();
    var fn = ensureFn();
    if (!fn) return Promise.resolve();
    return Promise.resolve().then(fn).then(function (dir) {
      if (typeof dir !== 'string' || !dir) return;
      assetDirChecked = true;
      state.settings.assetDir = dir;
      log('素材目录: ' + dir + (dir === 'image' ? '（软件目录下的 image）' : ''));
      return hooks.refreshAssets();
    }, function (err) { log('默认素材目录创建失败: ' + msg(err)); });
  }

  function setEntryView(e) {
    if (!e.view) return;
    e.view.status.textContent = e.status;
    e.view.status.className = 't2i-status' + (e.status === '失败' ? ' s-red' : e.status === '已生成' ? ' s-green' : '');
    e.view.fill.style.width = (e.assetPath ? 100 : 0) + '%';
  }

  function generate(e, skipEnsure) {
    if (!e.prompt.trim()) {
      log('生图提示词为空: ' + e.name);
      return Promise.resolve(false);
    }
    return (skipEnsure ? Promise.resolve() : ensureAssetDir()).then(function () {
      var fn = imageFn();
      if (!fn) {
        e.status = '未配置';
        setEntryView(e);
        log('文生图后端尚未接入，已保留提示词: ' + e.name);
        return false;
      }
      var v = e.view;
      if (v) {
        v.gen.disabled = true;
        v.bar.classList.add('stripe');
      }
      e.status = '生成中';
      var started = Date.now();
      var tick = function () {
        if (v) v.status.textContent = '生成中 ' + Math.floor((Date.now() - started) / 1000) + 's';
      };
      if (v) v.fill.style.width = '0%';
      tick();
      var watch = setInterval(tick, 1000);
      var req = { prompt: S.withSuffix(e.prompt, $('t2iSuffix').value), dir: state.settings.assetDir || '', name: e.name,
        resolution: $('t2iResolution').value || '1k' };
      return Promise.resolve().then(function () { return fn(req); }).then(function (r) {
        var path = r && typeof r.path === 'string' ? r.path : '';
        e.assetPath = path || e.assetPath;
        e.status = path ? '已生成' : '失败';
        e.progress = path ? 1 : 0;
        if (path) hooks.refreshAssets();
        return !!path;
      }, function (err) {
        e.status = '失败';
        e.progress = 0;
        log('生成失败: ' + msg(err));
        return false;
      }).then(function (ok) {
        clearInterval(watch);
        if (v) {
          v.gen.disabled = false;
          v.bar.classList.remove('stripe');
          v.status.title = e.assetPath || '';
          v.fill.style.width = ok ? '100%' : '0%';
        }
        setEntryView(e);
        if (v && !ok) v.fill.style.width = '0%';
        storeT2i();
        return ok;
      });
    });
  }

  function generateAll() {
    var todo = t2i.filter(function (e) { return e.prompt.trim(); });
    if (!todo.length) {
      log('没有可生成的文生图提示词');
      return Promise.resolve(0);
    }
    var btn = $('btnT2iAll');
    return ensureAssetDir().then(function () {
      if (!imageFn()) {
        todo.forEach(function (e) {
          e.status = '未配置';
          setEntryView(e);
        });
        storeT2i();
        log('文生图后端尚未接入；素材目录已就绪，提示词已保留');
        return 0;
      }
      var label = btn.textContent;
      var done = 0, ok = 0, started = Date.now();
      btn.disabled = true;
      btn.textContent = '生成中 0/' + todo.length;
      var watch = setInterval(function () {
        btn.textContent = '生成中 ' + done + '/' + todo.length + '（' + Math.floor((Date.now() - started) / 1000) + 's）';
      }, 1000);
      return Promise.all(todo.map(function (e) {
        return generate(e, true).then(function (good) {
          done++;
          if (good) ok++;
          btn.textContent = '生成中 ' + done + '/' + todo.length;
        });
      })).then(function () {
        clearInterval(watch);
        btn.disabled = false;
        btn.textContent = label;
        log('一键生成全部完成: 成功 ' + ok + ' / ' + todo.length + '（并发）');
        return ok;
      });
    });
  }

  function clearT2i() {
    var any = t2i.some(function (e) { return e.prompt.trim(); });
    if (any && !window.confirm('清空整个文生图提示词列表？已生成的图片文件不会被删除。')) return;
    t2i = [S.freeEntry('')];
    storeT2i();
    renderT2i();
    log('文生图提示词已清空');
  }

  function fillTasks() {
    if (!t2i.some(function (e) { return e.assetPath; })) {
      log('还没有已生成的图片；文生图成功后再点「素材补到任务」');
      return Promise.resolve(0);
    }
    var last = lastResult();
    var res = last ? last.res : null;
    if (res) {
      var changed = false;
      var lists = { '人物': res.characters, '场景': res.scenes, '道具': res.props };
      t2i.forEach(function (e) {
        if (e.manual || e.entityId) return;
        var hit = (lists[e.kind] || []).filter(function (x) { return x && String(x.name) === e.name; })[0];
        if (hit) {
          e.entityId = String(hit.id);
          changed = true;
        }
      });
      if (changed) storeT2i();
    }
    var updated = 0;
    var chain = Promise.resolve();
    state.tasks.forEach(function (task) {
      if (task.readonly || !String(task.prompt || '').trim()) return;
      var found = S.findRecord(records(), task, res, Date.now());
      if (found.records !== records()) setRecords(found.records);
      var have = Array.isArray(task.images) ? task.images.slice() : [];
      var add = S.candidatesFor(task, found.record, t2i, res).filter(function (p) { return have.indexOf(p) < 0; });
      var images = have.concat(add).slice(0, MAX_IMAGES);
      if (images.length === have.length) return;
      chain = chain.then(function () {
        return call('UpdateTask', [task.id, {
          prompt: task.prompt, images: images, videos: task.videos || [], audios: task.audios || [],
          model: task.model, aspectRatio: task.aspect_ratio || '9:16', resolution: task.resolution || '',
          duration: String(task.duration || '')
        }]).then(function () { updated++; }, function (err) { log('任务 #' + task.id + ' 补图失败: ' + msg(err)); });
      });
    });
    return chain.then(function () { return hooks.reloadTasks(); }).then(function () {
      log('素材补到任务完成: ' + updated + ' 个任务已补入参考图');
      return updated;
    });
  }

  function pipeline(ids) {
    progress('全自动: 开始生成全部文生图...');
    var successes = 0;
    return generateAll().then(function (n) {
      successes = n;
      if (n > 0) return fillTasks();
      log('全自动: 没有生成成功的图片，跳过素材补入');
    }).then(function () { return hooks.reloadTasks(); }).then(function () {
      var mine = state.tasks.filter(function (t) { return ids.indexOf(t.id) >= 0 && !t.readonly; });
      var ready = mine.filter(function (t) {
        return (t.images || []).length + (t.videos || []).length + (t.audios || []).length > 0;
      });
      var submitted = 0;
      var chain = Promise.resolve();
      ready.forEach(function (t) {
        chain = chain.then(function () {
          return call('SubmitTask', [t.id]).then(function () { submitted++; },
            function (err) { log('全自动提交任务 #' + t.id + ' 失败: ' + msg(err)); });
        });
      });
      return chain.then(function () {
        var skipped = ids.length - ready.length;
        log('全自动完成: 生图 ' + successes + ' 条，提交 ' + submitted + ' 个任务' +
          (skipped > 0 ? '，跳过 ' + skipped + ' 个无参考素材任务' : ''));
      });
    });
  }

  // ---- batch import of a shot script ----

  function batchImport() {
    var btn = $('btnBatchImport');
    pickScript().then(function (path) {
      if (!path) {
        log('未选择剧本');
        return;
      }
      btn.disabled = true;
      return call('ReadTextFile', [path]).then(function (text) {
        return importShots(path, String(text || ''));
      }, function (err) { log('读取剧本失败: ' + msg(err)); });
    }, function (err) { log('选择剧本失败: ' + msg(err)); }).then(function () { btn.disabled = false; });
  }

  function importShots(path, text) {
    var shots = S.splitShots(text);
    if (!shots.length) {
      log('未解析到任何分镜,请确认文件格式(需有 {分镜 N} 分段)');
      return;
    }
    var c = composerChoice();
    var duration = String(hooks.clampedDuration());
    var submit = $('chkAutoSubmit').checked;
    var base = { images: state.draft.images.filter(Boolean), videos: state.draft.videos.filter(Boolean), audios: state.draft.audios.filter(Boolean) };
    return assetPool(path).then(function (pool) {
      var autoMatch = !!state.settings.autoMatch;
      var pics = pool.filter(function (a) { return (a.type || A.kindOf(a.name)) === 'image'; }).length;
      log('解析到 ' + shots.length + ' 个分镜,以' + (submit ? '自动提交' : '加入待提交') + '模式批量导入...');
      log('自动匹配诊断: 开关=' + (autoMatch ? 'ON' : 'OFF') + ', 素材池图片=' + pics + ' 个' +
        (pics ? '' : '(为空!请检查素材目录或剧本同目录是否有图片素材)'));
      var created = 0, bare = 0;
      var chain = Promise.resolve();
      shots.forEach(function (shot) {
        chain = chain.then(function () {
          var refs = { prompt: shot.prompt, images: [] };
          try {
            refs = A.extractLabelRefs(shot.prompt, pool, autoMatch);
          } catch (err) {
            log('导入分镜 ' + shot.number + ' 构建素材失败(已跳过自动匹配): ' + msg(err));
          }
          var images = base.images.slice();
          refs.images.forEach(function (p) { if (images.indexOf(p) < 0) images.push(p); });
          images = images.slice(0, MAX_IMAGES);
          if (autoMatch && !refs.images.length) bare++;
          var n = O.charCount(refs.prompt);
          if (c.limit && n > c.limit) {
            log('导入分镜 ' + shot.number + ' 跳过: 提示词 ' + n + ' 字超过上限 ' + c.limit + ' 字');
            return;
          }
          return call('CreateTask', [{
            prompt: refs.prompt, images: images, videos: base.videos.slice(), audios: base.audios.slice(),
            model: c.model, aspectRatio: c.aspectRatio, resolution: c.resolution, duration: duration
          }]).then(function (id) {
            created++;
            if (submit) call('SubmitTask', [id]).catch(function (err) { log('提交任务 #' + id + ' 失败: ' + msg(err)); });
          }, function (err) { log('导入分镜 ' + shot.number + ' 失败: ' + msg(err)); });
        });
      });
      return chain.then(function () {
        if (bare) log('批量导入提示: ' + bare + ' 个分镜未匹配到任何图片素材(已按纯文本任务添加,如需参考图请导入后自行添加)');
        log('批量导入完成: 新增 ' + created + ' 个任务');
        return hooks.reloadTasks();
      });
    });
  }

  function init(st, h) {
    state = st;
    hooks = h;
    var stored = load(KEY_RECORDS);
    state.sb.entities = stored && typeof stored === 'object' ? stored : {};
    t2i = S.t2iFromStore(load(KEY_T2I));
    $('btnSbChoose').addEventListener('click', chooseScript);
    $('btnSbParse').addEventListener('click', confirmParse);
    $('btnSbReuse').addEventListener('click', reuse);
    $('scriptFileInput').addEventListener('change', onScriptChosen);
    $('sbConfirmModal').addEventListener('click', function (ev) {
      if (ev.target === ev.currentTarget) ev.currentTarget.classList.add('hidden');
    });
    $('sbConfirmModal').addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') ev.currentTarget.classList.add('hidden');
    });
    $('btnT2iAll').addEventListener('click', function () { generateAll(); });
    $('btnT2iClear').addEventListener('click', clearT2i);
    $('btnT2iFill').addEventListener('click', function () { fillTasks(); });
    var importBtn = $('btnBatchImport');
    importBtn.disabled = false;
    importBtn.title = '导入按 {分镜 N} 分段的剧本，每段一个任务';
    importBtn.addEventListener('click', batchImport);
    renderReuse();
    renderT2i();
  }

  window.VlStoryboardPanel = {
    init: init,
    forget: function (id) { var r = Object.assign({}, records()); delete r[String(id)]; setRecords(r); },
    forgetAll: function () { setRecords({}); },
    entries: function () { return t2i; }
  };
})();
