// The storyboard panel: a script parsed by the service into shot tasks (or the last parse used
// again), and the full-auto run that follows a parse with the text-to-image panel's pictures
// (hooks.t2i) and submits the tasks that got references. Shared pieces come from hooks.kit.
(function () {
  'use strict';

  var S = window.VlStoryboard;
  var A = window.VlAssets;
  var O = window.VlOptions;
  var T = window.VlTasks;
  var KEY_LAST = 'vl_sb_last_v1';

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var kit = null;
  var script = { path: '', text: null };
  var busy = false;

  function storyboardFn() { return kit.storyboardFn(); }
  function pickScript() { return kit.pickScript(); }
  function composerChoice() { return kit.composerChoice(); }
  function assetPool(path) { return kit.assetPool(path); }

  function chooseScript() {
    pickScript().then(function (path) {
      if (!path) return;
      script = { path: path, text: null };
      var label = $('sbScriptLabel');
      label.textContent = T.fileName(path);
      label.title = path;
      kit.log('已选择剧本: ' + T.fileName(path));
    }, function (err) { kit.log('选择剧本失败: ' + kit.msg(err)); });
  }

  // ---- panel 1: the parse ----

  function confirmParse() {
    if (busy) return;
    if (!script.path) {
      kit.log('请先选择剧本');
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
    kit.log(text);
  }

  function readScript() {
    if (script.text !== null) return Promise.resolve(script.text);
    return kit.call('ReadTextFile', [script.path]).then(function (t) {
      script.text = typeof t === 'string' ? t : '';
      return script.text;
    });
  }

  function parse() {
    if (busy) return Promise.resolve();
    if (!script.path) {
      kit.log('请先选择剧本');
      return Promise.resolve();
    }
    return readScript().then(function (text) {
      if (!String(text).trim()) {
        kit.log('剧本内容为空');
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
        kit.save(KEY_LAST, { at: Date.now(), res: result });
        renderReuse();
        return apply(result, auto ? false : $('chkAutoSubmit').checked).then(function (ids) {
          progress('解析完成: ' + result.shots.length + ' 个分镜');
          if (auto) return pipeline(ids);
        });
      }).catch(function (err) {
        progress('解析失败: ' + kit.msg(err));
      }).then(function () {
        clearInterval(watch);
        btn.textContent = btnText;
        status.textContent = statusText;
        busy = false;
        btn.disabled = false;
        $('panelSb').classList.remove('busy');
      });
    }, function (err) { kit.log('读取剧本失败: ' + kit.msg(err)); });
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
          refs.images.concat(S.shotEntityImages(result, shot, hooks.t2i.entries())).forEach(function (p) {
            if (images.indexOf(p) < 0 && images.length < kit.MAX_IMAGES) images.push(p);
          });
          if (autoMatch && !images.length) bare++;
          if (c.limit && O.charCount(refs.prompt) > c.limit) {
            kit.log('分镜 ' + shot.id + ' 跳过: 提示词超过模型上限 ' + c.limit + ' 字');
            return;
          }
          return kit.call('CreateTask', [{
            prompt: refs.prompt, images: images, videos: [], audios: [], model: c.model,
            aspectRatio: c.aspectRatio, resolution: c.resolution, duration: String(c.clamp(shot.duration))
          }]).then(function (id) {
            created.push(id);
            kit.setRecords(S.putRecord(kit.records(), id, S.entityRecord(result, shot, refs.prompt, Date.now())));
            if (submit) {
              kit.call('SubmitTask', [id]).catch(function (err) { kit.log('提交任务 #' + id + ' 失败: ' + kit.msg(err)); });
            }
          }, function (err) { kit.log('分镜 ' + shot.id + ' 添加失败: ' + kit.msg(err)); });
        });
      });
      return chain.then(function () {
        kit.log('剧本解析完成: 新增 ' + created.length + ' 个任务' +
          (bare ? '（' + bare + ' 条暂无可匹配参考图，生图后按实体自动补入）' : ''));
        hooks.t2i.takeResult(result);
        return Promise.resolve(hooks.reloadTasks()).then(function () { return created; });
      });
    });
  }

  function renderReuse() {
    var last = kit.lastResult();
    var btn = $('btnSbReuse');
    btn.disabled = !last;
    btn.title = last
      ? '复用 ' + new Date(last.at).toLocaleString() + ' 的解析结果（' + last.res.shots.length + ' 个分镜），按当前模型/参数重建任务'
      : '还没有可复用的解析结果';
  }

  function reuse() {
    var last = kit.lastResult();
    if (!last) {
      kit.log('还没有可复用的解析结果，请先解析一次剧本');
      return;
    }
    if (busy) return;
    if (!window.confirm('将清空当前任务列表，并按当前视频模型/参数重新添加 ' + last.res.shots.length + ' 个任务（不会重新解析）。继续？')) return;
    kit.call('ClearTasks').then(function () {
      kit.setRecords({});
      return hooks.reloadTasks();
    }).then(function () {
      return apply(last.res, $('chkAutoSubmit').checked).then(function (ids) {
        kit.log('重新添加任务完成: ' + ids.length + ' 条（未重新解析）');
      });
    }, function (err) { kit.log('清空任务失败: ' + kit.msg(err)); });
  }

  // ---- full auto: after the parse, every picture, then the references, then the submissions ----

  function pipeline(ids) {
    progress('全自动: 开始生成全部文生图...');
    var successes = 0;
    return hooks.t2i.generateAll().then(function (n) {
      successes = n;
      if (n > 0) return hooks.t2i.fillTasks();
      kit.log('全自动: 没有生成成功的图片，跳过素材补入');
    }).then(function () { return hooks.reloadTasks(); }).then(function () {
      var mine = state.tasks.filter(function (t) { return ids.indexOf(t.id) >= 0 && !t.readonly; });
      var ready = mine.filter(function (t) {
        return (t.images || []).length + (t.videos || []).length + (t.audios || []).length > 0;
      });
      var submitted = 0;
      var chain = Promise.resolve();
      ready.forEach(function (t) {
        chain = chain.then(function () {
          return kit.call('SubmitTask', [t.id]).then(function () { submitted++; },
            function (err) { kit.log('全自动提交任务 #' + t.id + ' 失败: ' + kit.msg(err)); });
        });
      });
      return chain.then(function () {
        var skipped = ids.length - ready.length;
        kit.log('全自动完成: 生图 ' + successes + ' 条，提交 ' + submitted + ' 个任务' +
          (skipped > 0 ? '，跳过 ' + skipped + ' 个无参考素材任务' : ''));
      });
    });
  }

  function init(st, h) {
    state = st;
    hooks = h;
    kit = h.kit;
    $('btnSbChoose').addEventListener('click', chooseScript);
    $('btnSbParse').addEventListener('click', confirmParse);
    $('btnSbReuse').addEventListener('click', reuse);
    $('sbConfirmModal').addEventListener('click', function (ev) {
      if (ev.target === ev.currentTarget) ev.currentTarget.classList.add('hidden');
    });
    $('sbConfirmModal').addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') ev.currentTarget.classList.add('hidden');
    });
    renderReuse();
  }

  window.VlStoryboardPanel = {
    init: init,
    forget: function (id) { var r = Object.assign({}, kit.records()); delete r[String(id)]; kit.setRecords(r); },
    forgetAll: function () { kit.setRecords({}); }
  };
})();
