// The composer's batch import: a script split by its {分镜 N} headers, one task per shot, with the
// composer's choices and references. Shared pieces come from hooks.kit.
(function () {
  'use strict';

  var S = window.VlStoryboard;
  var A = window.VlAssets;
  var O = window.VlOptions;

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var kit = null;

  function pickScript() { return kit.pickScript(); }
  function composerChoice() { return kit.composerChoice(); }
  function assetPool(path) { return kit.assetPool(path); }

  function batchImport() {
    var btn = $('btnBatchImport');
    pickScript().then(function (path) {
      if (!path) {
        kit.log('未选择剧本');
        return;
      }
      btn.disabled = true;
      return kit.call('ReadTextFile', [path]).then(function (text) {
        return importShots(path, String(text || ''));
      }, function (err) { kit.log('读取剧本失败: ' + kit.msg(err)); });
    }, function (err) { kit.log('选择剧本失败: ' + kit.msg(err)); }).then(function () { btn.disabled = false; });
  }

  function importShots(path, text) {
    var shots = S.splitShots(text);
    if (!shots.length) {
      kit.log('未解析到任何分镜,请确认文件格式(需有 {分镜 N} 分段)');
      return;
    }
    var c = composerChoice();
    var duration = String(hooks.clampedDuration());
    var submit = $('chkAutoSubmit').checked;
    var base = { images: state.draft.images.filter(Boolean), videos: state.draft.videos.filter(Boolean), audios: state.draft.audios.filter(Boolean) };
    return assetPool(path).then(function (pool) {
      var autoMatch = !!state.settings.autoMatch;
      var pics = pool.filter(function (a) { return (a.type || A.kindOf(a.name)) === 'image'; }).length;
      kit.log('解析到 ' + shots.length + ' 个分镜,以' + (submit ? '自动提交' : '加入待提交') + '模式批量导入...');
      kit.log('自动匹配诊断: 开关=' + (autoMatch ? 'ON' : 'OFF') + ', 素材池图片=' + pics + ' 个' +
        (pics ? '' : '(为空!请检查素材目录或剧本同目录是否有图片素材)'));
      var created = 0, bare = 0;
      var chain = Promise.resolve();
      shots.forEach(function (shot) {
        chain = chain.then(function () {
          var refs = { prompt: shot.prompt, images: [] };
          try {
            refs = A.extractLabelRefs(shot.prompt, pool, autoMatch);
          } catch (err) {
            kit.log('导入分镜 ' + shot.number + ' 构建素材失败(已跳过自动匹配): ' + kit.msg(err));
          }
          var images = base.images.slice();
          refs.images.forEach(function (p) { if (images.indexOf(p) < 0) images.push(p); });
          images = images.slice(0, kit.MAX_IMAGES);
          if (autoMatch && !refs.images.length) bare++;
          var n = O.charCount(refs.prompt);
          if (c.limit && n > c.limit) {
            kit.log('导入分镜 ' + shot.number + ' 跳过: 提示词 ' + n + ' 字超过上限 ' + c.limit + ' 字');
            return;
          }
          return kit.call('CreateTask', [{
            prompt: refs.prompt, images: images, videos: base.videos.slice(), audios: base.audios.slice(),
            model: c.model, aspectRatio: c.aspectRatio, resolution: c.resolution, duration: duration
          }]).then(function (id) {
            created++;
            if (submit) kit.call('SubmitTask', [id]).catch(function (err) { kit.log('提交任务 #' + id + ' 失败: ' + kit.msg(err)); });
          }, function (err) { kit.log('导入分镜 ' + shot.number + ' 失败: ' + kit.msg(err)); });
        });
      });
      return chain.then(function () {
        if (bare) kit.log('批量导入提示: ' + bare + ' 个分镜未匹配到任何图片素材(已按纯文本任务添加,如需参考图请导入后自行添加)');
        kit.log('批量导入完成: 新增 ' + created + ' 个任务');
        return hooks.reloadTasks();
      });
    });
  }

  function init(st, h) {
    state = st;
    hooks = h;
    kit = h.kit;
    var importBtn = $('btnBatchImport');
    importBtn.disabled = false;
    importBtn.title = '导入按 {分镜 N} 分段的剧本，每段一个任务';
    importBtn.addEventListener('click', batchImport);
  }

  window.VlBatchImport = { init: init };
})();
