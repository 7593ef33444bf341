// What the composer may offer and what a task is expected to cost, computed from the model list
// the backend hands over. Nothing about products is written into the page: a new model, a price
// change or a model taken off the shelf needs no new client. The model key is what a task stores
// and what is billed; on screen a model is always its label.
(function (root) {
  'use strict';

  var DEFAULT_ASPECT = '9:16';
  var DEFAULT_RESOLUTION = '1080p';
  var DEFAULT_DURATION = 30;

  function num(v) {
    if (typeof v === 'number') return v;
    if (typeof v === 'string' && v.trim() !== '') return Number(v);
    return NaN;
  }

  function positive(v) {
    var n = num(v);
    return isFinite(n) && n > 0 ? n : 0;
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function findModel(models, key) {
    var all = list(models);
    for (var i = 0; i < all.length; i++) {
      if (all[i] && all[i].model === key) return all[i];
    }
    return null;
  }

  // Points everywhere in the workbench: whole numbers as they are, others half-up to two places
  // without trailing zeros. The epsilon keeps 7.125 (stored as 7.12499…) rounding up.
  function formatPoints(v) {
    var n = num(v);
    if (!isFinite(n)) return '-';
    if (Math.floor(n) === n) return String(n);
    var r = Math.sign(n) * Math.round(Math.abs(n) * 100 + 1e-9) / 100;
    return String(Number(r.toFixed(2)));
  }

  // A leading short code ("ab12-") is an internal catalogue prefix the user never sees.
  function modelLabel(models, key) {
    if (!key) return '-';
    var m = findModel(models, key);
    if (m && typeof m.displayName === 'string' && m.displayName !== '') return m.displayName;
    var rest = String(key).replace(/^[A-Za-z0-9]{1,4}-/, '');
    return rest || String(key);
  }

  function shelfModels(models) {
    return list(models)
      .map(function (m, i) { return { m: m, i: i }; })
      .filter(function (x) { return x.m && x.m.onShelf !== false; })
      .sort(function (a, b) { return (num(a.m.order) || 0) - (num(b.m.order) || 0) || a.i - b.i; })
      .map(function (x) { return x.m; });
  }

  // Every model, on the shelf or not, for the task filter (old tasks keep their model).
  function filterModels(models) {
    return list(models)
      .map(function (m, i) { return { m: m, i: i }; })
      .filter(function (x) { return x.m && x.m.model; })
      .sort(function (a, b) { return (num(a.m.order) || 0) - (num(b.m.order) || 0) || a.i - b.i; })
      .map(function (x) { return x.m; });
  }

  function ownDurations(model) {
    if (!model) return [];
    var own = list(model.durations).map(num).filter(isFinite);
    if (own.length) return own;
    var byDur = model.maxReferenceByDuration;
    if (byDur && typeof byDur === 'object') {
      return Object.keys(byDur).map(Number).filter(isFinite).sort(function (a, b) { return a - b; });
    }
    return [];
  }

  // The duration values a model allows, in list order (steps 1 to 3 of the duration list).
  function durationValues(model, options) {
    var own = ownDurations(model);
    var values = own.length ? own : list(options && options.durations).map(num).filter(isFinite);
    if (!own.length && model) {
      var lo = positive(model.minDuration);
      var hi = positive(model.maxDuration);
      if (lo > 0 && hi > 0) values = values.filter(function (d) { return d >= lo && d <= hi; });
    }
    return values;
  }

  function allowedDurations(models, options, key) {
    return durationValues(findModel(models, key), options).slice().sort(function (a, b) { return a - b; });
  }

  function clampDuration(models, options, key, value) {
    var n = num(value);
    var allowed = allowedDurations(models, options, key);
    if (!allowed.length) return isFinite(n) && n > 0 ? Math.round(n) : DEFAULT_DURATION;
    if (!isFinite(n) || n <= 0) return allowed[allowed.length - 1];
    var best = allowed[0];
    for (var i = 1; i < allowed.length; i++) {
      if (Math.abs(allowed[i] - n) < Math.abs(best - n)) best = allowed[i];
    }
    return best;
  }

  // The composer's duration select: values and the one to choose. `current` is the previous
  // choice (a number, or null on the first render). Null values: leave the select as it is.
  function durationChoice(model, options, current) {
    var values = durationValues(model, options);
    if (!values.length) return { values: null, value: current };
    var cur = current === null || current === undefined || current === '' ? NaN : num(current);
    if (isFinite(cur) && values.indexOf(cur) >= 0) return { values: values, value: cur };
    if (!isFinite(cur)) {
      var want = model && positive(model.defaultDuration) ? positive(model.defaultDuration) : DEFAULT_DURATION;
      return { values: values, value: values.indexOf(want) >= 0 ? want : values[values.length - 1] };
    }
    var last = values[values.length - 1];
    return { values: values, value: cur > last ? last : values[0] };
  }

  function resolutionChoice(model, options, current) {
    var own = list(model && model.resolutions).map(String);
    var values = own.length ? own : list(options && options.resolutions).map(String);
    if (!values.length) return { values: null, value: current };
    if (current && values.indexOf(current) >= 0) return { values: values, value: current };
    var want = String((model && model.defaultResolution) || DEFAULT_RESOLUTION).toLowerCase();
    for (var i = 0; i < values.length; i++) {
      if (values[i].toLowerCase() === want) return { values: values, value: values[i] };
    }
    return { values: values, value: values[0] };
  }

  function aspectChoice(options, current) {
    var values = list(options && options.aspectRatios).map(String);
    if (!values.length) return { values: null, value: current };
    if (current && values.indexOf(current) >= 0) return { values: values, value: current };
    if (!current && values.indexOf(DEFAULT_ASPECT) >= 0) return { values: values, value: DEFAULT_ASPECT };
    return { values: values, value: values[0] };
  }

  function promptLimit(models, key) {
    var m = findModel(models, key);
    return m ? Math.floor(positive(m.maxPromptChars)) : 0;
  }

  // The service counts code points, so an emoji is one character, not two UTF-16 units.
  function charCount(text) {
    return Array.from(String(text || '')).length;
  }

  function promptCountText(text, limit) {
    if (!limit) return { text: '', over: false };
    var n = charCount(text);
    return { text: n + ' / ' + limit + ' 字', over: n > limit };
  }

  function referenceLimit(model, options, duration) {
    if (model) {
      var byDur = model.maxReferenceByDuration;
      if (byDur && typeof byDur === 'object') {
        var v = positive(byDur[String(duration)]);
        if (v) return v;
      }
      if (positive(model.maxReference)) return positive(model.maxReference);
    }
    return positive(options && options.maxReference);
  }

  // {points, note} or null.
  function estimate(model, resolution, seconds) {
    if (!model) return null;
    var mode = model.pricingMode || (model.perSecond ? 'per_second' : 'per_call');
    var key = String(resolution || '').toLowerCase();
    var secs = num(seconds);
    var note = key.toUpperCase() + ' × ' + secs + '秒';
    if (mode === 'step' && model.steps && secs > 0) {
      var steps = list(model.steps[key]);
      for (var i = 0; i < steps.length; i++) {
        var s = steps[i] || {};
        if (num(s.from) <= secs && num(s.to) >= secs) {
          if (positive(s.price)) return { points: num(s.price), note: note };
          break;
        }
      }
    } else if (mode === 'per_second' && model.perSecond && secs > 0) {
      var rate = positive(model.perSecond[key]);
      if (rate) return { points: rate * secs, note: note };
    }
    if (positive(model.price)) return { points: num(model.price), note: '按条计费' };
    return null;
  }

  function priceLabel(models, key, resolution, duration) {
    var m = key ? findModel(models, key) : null;
    var e = m ? estimate(m, resolution, Math.round(num(duration))) : null;
    if (!e) return '本条预计: --';
    return '本条预计: ' + formatPoints(e.points) + ' 积分（' + e.note + '，以提交时为准）';
  }

  function parseCostText(models, options, key, resolution, mode) {
    var m = findModel(models, key);
    if (!m) return '--';
    var clamp = function (s) { return clampDuration(models, options, key, s); };
    var secs = mode === 'fixed_30' ? [clamp(30)] : mode === 'fixed_15' ? [clamp(15)] : [clamp(5), clamp(15)];
    var amounts = [];
    secs.forEach(function (s) {
      var e = estimate(m, resolution, s);
      if (e && amounts.indexOf(e.points) < 0) amounts.push(e.points);
    });
    if (!amounts.length) return '--';
    var lo = Math.min.apply(null, amounts);
    var hi = Math.max.apply(null, amounts);
    var amount = lo === hi ? formatPoints(lo) : formatPoints(lo) + '–' + formatPoints(hi);
    return '约 ' + amount + ' 积分/条（以提交时为准）';
  }

  var IMAGE_FALLBACK = [
    { value: '1k', text: '1K · 0.2/张' },
    { value: '2k', text: '2K · 0.4/张' }
  ];

  // The text-to-image select: entries (null: keep the page's own two) and its state.
  function imageResolutionList(image) {
    var opts = list(image && image.options).filter(function (o) { return o && o.key; });
    var entries = opts.length ? opts.map(function (o) {
      var price = num(o.price);
      var text = o.label ? String(o.label)
        : String(o.key).toUpperCase() + (price ? ' · ' + formatPoints(price) + '/张' : '');
      return { value: String(o.key), text: text };
    }) : null;
    var disabled = !!image && image.enabled === false;
    return {
      entries: entries,
      disabled: disabled,
      title: disabled ? '服务端已关闭文生图' : '出图分辨率（单价由服务端下发）'
    };
  }

  var api = {
    DEFAULT_ASPECT: DEFAULT_ASPECT,
    DEFAULT_RESOLUTION: DEFAULT_RESOLUTION,
    DEFAULT_DURATION: DEFAULT_DURATION,
    IMAGE_FALLBACK: IMAGE_FALLBACK,
    findModel: findModel,
    formatPoints: formatPoints,
    modelLabel: modelLabel,
    shelfModels: shelfModels,
    filterModels: filterModels,
    durationValues: durationValues,
    allowedDurations: allowedDurations,
    clampDuration: clampDuration,
    durationChoice: durationChoice,
    resolutionChoice: resolutionChoice,
    aspectChoice: aspectChoice,
    promptLimit: promptLimit,
    charCount: charCount,
    promptCountText: promptCountText,
    referenceLimit: referenceLimit,
    estimate: estimate,
    priceLabel: priceLabel,
    parseCostText: parseCostText,
    imageResolutionList: imageResolutionList
  };
  root.VlOptions = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
