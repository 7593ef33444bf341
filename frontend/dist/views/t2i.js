// The text-to-image panel: a list of prompts (from the last parse's entities or typed in) whose
// pictures go into the asset library, and from there into the storyboard's tasks by entity.
// Shared pieces come from hooks.kit.
(function () {
  'use strict';

  var S = window.VlStoryboard;
  var KEY_T2I = 'vl_t2i_v1';

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var kit = null;
  var t2i = [];
  var assetDirChecked = false;

  function imageFn() { return kit.imageFn(); }
  function ensureFn() { return kit.ensureFn(); }

  function storeT2i() { kit.save(KEY_T2I, S.t2iForStore(t2i)); }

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
      kit.log('素材目录: ' + dir + (dir === 'image' ? '（软件目录下的 image）' : ''));
      return hooks.refreshAssets();
    }, function (err) { kit.log('默认素材目录创建失败: ' + kit.msg(err)); });
  }

  function setEntryView(e) {
    if (!e.view) return;
    e.view.status.textContent = e.status;
    e.view.status.className = 't2i-status' + (e.status === '失败' ? ' s-red' : e.status === '已生成' ? ' s-green' : '');
    e.view.fill.style.width = (e.assetPath ? 100 : 0) + '%';
  }

  function generate(e, skipEnsure) {
    if (!e.prompt.trim()) {
      kit.log('生图提示词为空: ' + e.name);
      return Promise.resolve(false);
    }
    return (skipEnsure ? Promise.resolve() : ensureAssetDir()).then(function () {
      var fn = imageFn();
      if (!fn) {
        e.status = '未配置';
        setEntryView(e);
        kit.log('文生图后端尚未接入，已保留提示词: ' + e.name);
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
        kit.log('生成失败: ' + kit.msg(err));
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
      kit.log('没有可生成的文生图提示词');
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
        kit.log('文生图后端尚未接入；素材目录已就绪，提示词已保留');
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
        kit.log('一键生成全部完成: 成功 ' + ok + ' / ' + todo.length + '（并发）');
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
    kit.log('文生图提示词已清空');
  }

  function fillTasks() {
    if (!t2i.some(function (e) { return e.assetPath; })) {
      kit.log('还没有已生成的图片；文生图成功后再点「素材补到任务」');
      return Promise.resolve(0);
    }
    var last = kit.lastResult();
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
      var found = S.findRecord(kit.records(), task, res, Date.now());
      if (found.records !== kit.records()) kit.setRecords(found.records);
      var have = Array.isArray(task.images) ? task.images.slice() : [];
      var add = S.candidatesFor(task, found.record, t2i, res).filter(function (p) { return have.indexOf(p) < 0; });
      var images = have.concat(add).slice(0, kit.MAX_IMAGES);
      if (images.length === have.length) return;
      chain = chain.then(function () {
        return kit.call('UpdateTask', [task.id, {
          prompt: task.prompt, images: images, videos: task.videos || [], audios: task.audios || [],
          model: task.model, aspectRatio: task.aspect_ratio || '9:16', resolution: task.resolution || '',
          duration: String(task.duration || '')
        }]).then(function () { updated++; }, function (err) { kit.log('任务 #' + task.id + ' 补图失败: ' + kit.msg(err)); });
      });
    });
    return chain.then(function () { return hooks.reloadTasks(); }).then(function () {
      kit.log('素材补到任务完成: ' + updated + ' 个任务已补入参考图');
      return updated;
    });
  }

  // A new parse's entities become the list's entries (typed ones kept).
  function takeResult(result) {
    t2i = S.t2iFromResult(result, t2i);
    storeT2i();
    renderT2i();
  }

  function init(st, h) {
    state = st;
    hooks = h;
    kit = h.kit;
    t2i = S.t2iFromStore(kit.load(KEY_T2I));
    $('btnT2iAll').addEventListener('click', function () { generateAll(); });
    $('btnT2iClear').addEventListener('click', clearT2i);
    $('btnT2iFill').addEventListener('click', function () { fillTasks(); });
    renderT2i();
  }

  window.VlTextToImage = {
    init: init,
    entries: function () { return t2i; },
    takeResult: takeResult,
    generateAll: generateAll,
    fillTasks: fillTasks
  };
})();
