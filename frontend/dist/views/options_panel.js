// The composer's option selects, the task filter's model list, the text-to-image select, the
// prompt count and the price label, all recomputed from the last model list.
(function () {
  'use strict';

  var O = window.VlOptions;
  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;
  var priced = false;

  function fill(select, entries, value) {
    select.textContent = '';
    entries.forEach(function (e) {
      var opt = document.createElement('option');
      opt.value = e.value;
      opt.textContent = e.text;
      select.appendChild(opt);
    });
    select.value = value;
  }

  function plain(values) {
    return values.map(function (v) { return { value: String(v), text: String(v) }; });
  }

  function currentModel() {
    return O.findModel(state.models, $('optModel').value);
  }

  function durationValue() {
    return $('optDuration').value;
  }

  function renderModelSelect() {
    var shelf = O.shelfModels(state.models);
    if (!shelf.length) return false;
    var sel = $('optModel');
    var prev = sel.value;
    var keep = shelf.some(function (m) { return m.model === prev; });
    fill(sel, shelf.map(function (m) {
      return { value: m.model, text: O.modelLabel(state.models, m.model) };
    }), keep ? prev : shelf[0].model);
    return true;
  }

  function renderFilterModels() {
    var sel = $('filterModel');
    var prev = sel.value;
    var entries = [{ value: '', text: '全部' }].concat(O.filterModels(state.models).map(function (m) {
      return { value: m.model, text: O.modelLabel(state.models, m.model) };
    }));
    var keep = entries.some(function (e) { return e.value === prev; });
    fill(sel, entries, keep ? prev : '');
    if (!keep && prev) {
      state.taskFilter.model = '';
      hooks.filterChanged();
    }
  }

  function renderAspect() {
    var sel = $('optAspect');
    var c = O.aspectChoice(state.options, state.aspectChosen ? sel.value : '');
    if (!c.values) return;
    fill(sel, plain(c.values), c.value);
    state.aspectChosen = true;
  }

  function renderResolutions() {
    var sel = $('optResolution');
    var c = O.resolutionChoice(currentModel(), state.options, state.resolutionChosen ? sel.value : '');
    if (!c.values) return;
    fill(sel, plain(c.values), c.value);
    state.resolutionChosen = true;
  }

  function renderDurations(wanted) {
    var sel = $('optDuration');
    var current = wanted !== undefined ? wanted : state.durationChosen ? Number(sel.value) : null;
    var c = O.durationChoice(currentModel(), state.options, current);
    if (!c.values) return;
    fill(sel, plain(c.values), String(c.value));
    state.durationChosen = true;
  }

  function renderPromptLimit() {
    var limit = O.promptLimit(state.models, $('optModel').value);
    var box = $('promptInput');
    if (limit) box.maxLength = limit;
    else box.removeAttribute('maxlength');
    renderPromptCount();
  }

  function renderPromptCount() {
    var limit = O.promptLimit(state.models, $('optModel').value);
    var c = O.promptCountText($('promptInput').value, limit);
    var line = $('promptCount');
    line.textContent = c.text;
    line.classList.toggle('over', c.over);
  }

  function renderPrice() {
    priced = true;
    $('priceLabel').textContent = O.priceLabel(state.models, $('optModel').value,
      $('optResolution').value, durationValue());
  }

  function renderImageSelect() {
    var sel = $('t2iResolution');
    var r = O.imageResolutionList(state.image);
    if (r.entries) {
      var prev = sel.value;
      var keep = r.entries.some(function (e) { return e.value === prev; });
      fill(sel, r.entries, keep ? prev : r.entries[0].value);
    }
    sel.disabled = r.disabled;
    sel.title = r.title;
  }

  function afterModelChange() {
    renderDurations();
    renderResolutions();
    renderPromptLimit();
    renderPrice();
    hooks.slotsChanged();
  }

  function apply() {
    if (renderModelSelect()) {
      renderFilterModels();
      renderResolutions();
      renderDurations();
      renderPromptLimit();
      renderPrice();
      hooks.slotsChanged();
    } else {
      renderFilterModels();
      renderPrice();
    }
    renderAspect();
    renderImageSelect();
    hooks.modelsChanged();
  }

  function reload() {
    var fn = window.host && window.host.app && window.host.app.GetModels;
    var got = typeof fn === 'function' ? Promise.resolve().then(function () { return fn(); }) : Promise.reject();
    return got.then(null, function () { return null; }).then(function (r) {
      var res = r || {};
      state.models = Array.isArray(res.models) ? res.models : [];
      state.options = res.options && typeof res.options === 'object' ? res.options : null;
      state.image = res.image && typeof res.image === 'object' ? res.image : null;
      if (!state.models.length) window.logLine('尚未获取到模型列表,请检查服务器地址');
      apply();
    });
  }

  // Selects a task's options in the composer: the model and aspect when it has them, lists for
  // that model, its resolution when it has one, and its duration clamped to the model.
  function loadOptions(task) {
    var t = task || {};
    if (t.aspect_ratio) selectIfPresent($('optAspect'), t.aspect_ratio);
    if (t.model) selectIfPresent($('optModel'), t.model);
    renderResolutions();
    if (t.resolution) selectIfPresent($('optResolution'), t.resolution);
    var dur = t.duration !== undefined && t.duration !== '' ? t.duration : durationValue();
    renderDurations(O.clampDuration(state.models, state.options, $('optModel').value, dur));
    renderPromptLimit();
    renderPrice();
  }

  function selectIfPresent(sel, value) {
    for (var i = 0; i < sel.options.length; i++) {
      if (sel.options[i].value === value) {
        sel.value = value;
        return true;
      }
    }
    return false;
  }

  function clampedDuration() {
    return O.clampDuration(state.models, state.options, $('optModel').value, durationValue());
  }

  function referenceLimit() {
    return O.referenceLimit(currentModel(), state.options, durationValue());
  }

  function init(st, h) {
    state = st;
    hooks = h;
    $('optModel').addEventListener('change', afterModelChange);
    $('optAspect').addEventListener('change', renderPrice);
    $('optResolution').addEventListener('change', renderPrice);
    $('optDuration').addEventListener('change', function () {
      renderPrice();
      hooks.slotsChanged();
    });
    $('promptInput').addEventListener('input', function () {
      renderPromptCount();
      renderPrice();
    });
    if (window.host && typeof window.host.on === 'function') window.host.on('models:changed', reload);
  }

  window.VlOptionsPanel = {
    init: init,
    reload: reload,
    loadOptions: loadOptions,
    clampedDuration: clampedDuration,
    referenceLimit: referenceLimit,
    promptLimit: function (key) { return O.promptLimit(state.models, key === undefined ? $('optModel').value : key); },
    priced: function () { return priced; },
    promptChanged: function () {
      renderPromptCount();
      renderPrice();
    }
  };
})();
