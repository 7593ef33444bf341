// Numbers, names and answers of the billing and docs views, kept apart from the DOM.
(function (root) {
  'use strict';

  var QUOTA_PER_POINT = 500000;
  var SYSTEM_TOKEN_NAMES = ['桌面客户端', '网页客户端'];
  // The service origin the program is built against by default; the page falls back to it only
  // when neither the host nor its own address can name one.
  var DEFAULT_API_ORIGIN = 'http://127.0.0.1:8787';
  var KEY_MASK = '••••••••••••••••';

  function num(v) {
    var n = typeof v === 'number' ? v : parseFloat(v);
    return isFinite(n) ? n : 0;
  }

  // Half away from zero at two decimals; the epsilon keeps 1.005 from printing as 1.00.
  function round2(v) {
    var n = num(v);
    return (n < 0 ? -1 : 1) * Math.round(Math.abs(n) * 100 + 1e-9) / 100;
  }

  function groupDigits(intText) {
    return intText.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // Points: two decimals at most, trailing zeros dropped, digits grouped by thousands as the
  // Chinese locale prints them (12345.6 → "12,345.6").
  function formatPoints(v) {
    var r = round2(v);
    var text = String(Number(Math.abs(r).toFixed(2)));
    var dot = text.indexOf('.');
    var intPart = dot < 0 ? text : text.slice(0, dot);
    var frac = dot < 0 ? '' : text.slice(dot);
    return (r < 0 ? '-' : '') + groupDigits(intPart) + frac;
  }

  // A history amount: its sign ("+" above zero, none at zero), exactly two decimals, and whether it
  // counts as income (zero included) for its colour.
  function formatAmount(v) {
    var r = round2(v);
    var sign = r > 0 ? '+' : r < 0 ? '-' : '';
    return { text: sign + Math.abs(r).toFixed(2), positive: r >= 0 };
  }

  function formatMoney(v) {
    var r = round2(v);
    return (r < 0 ? '-' : '') + Math.abs(r).toFixed(2);
  }

  function historyRow(item) {
    var it = item || {};
    var note = String(it.note || '').trim() || '变动';
    var at = String(it.at || '');
    var amount = formatAmount(it.amount);
    return {
      label: at ? note + ' · ' + at : note,
      amount: amount.text,
      positive: amount.positive,
      after: '余 ' + formatMoney(it.balanceAfter)
    };
  }

  // The cursor after a page and whether another page exists.
  function nextPage(result) {
    var r = result || {};
    var n = Math.trunc(num(r.nextBefore));
    return { before: n, more: n !== 0 };
  }

  function quotaText(token) {
    var t = token || {};
    if (t.unlimited_quota) return '额度不限';
    return '剩余 ' + formatPoints(num(t.remain_quota) / QUOTA_PER_POINT) + ' 积分';
  }

  function isSystemToken(name) {
    return SYSTEM_TOKEN_NAMES.indexOf(String(name === undefined || name === null ? '' : name).trim()) >= 0;
  }

  function tokenName(token) {
    var t = token || {};
    var n = String(t.name === undefined || t.name === null ? '' : t.name).trim();
    return n || '令牌 #' + t.id;
  }

  function tokenRow(token) {
    var t = token || {};
    var key = String(t.key === undefined || t.key === null ? '' : t.key);
    return {
      name: tokenName(t),
      system: isSystemToken(t.name),
      key: key || KEY_MASK,
      quota: quotaText(t)
    };
  }

  function deleteQuestion(token) {
    var name = tokenName(token);
    if (isSystemToken(token && token.name)) {
      return '「' + name + '」是系统令牌：删除后当前客户端会短暂失效，下次操作会自动重建。确定删除？';
    }
    return '确定删除令牌「' + name + '」？删除后使用该令牌的程序会立即失效。';
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // "我的令牌 " and the local date and time as the Chinese locale writes them (2026/12/6 09:05:01).
  function defaultTokenName(date) {
    var d = date || new Date();
    return '我的令牌 ' + d.getFullYear() + '/' + (d.getMonth() + 1) + '/' + d.getDate() + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  // The service's token panel answers {success, data, message}. Returns {ok, data} or
  // {ok: false, message}; a body that is not JSON counts as empty.
  function readEnvelope(status, bodyText) {
    var body = null;
    try {
      body = JSON.parse(bodyText);
    } catch (e) {
      body = null;
    }
    if (!body || typeof body !== 'object') body = {};
    if (!(status >= 200 && status < 300)) {
      return { ok: false, message: String(body.message || body.error || '请求失败（HTTP ' + status + '）') };
    }
    if (body.success === false) return { ok: false, message: String(body.message || '请求失败') };
    return { ok: true, data: body.data !== undefined && body.data !== null ? body.data : body };
  }

  // pageOrigin: the page's own origin when it is served over HTTP(S) by something other than the
  // desktop program's local server (which is no service), else ''.
  function apiBaseURL(fromHost, pageOrigin) {
    var h = String(fromHost === undefined || fromHost === null ? '' : fromHost).trim();
    if (h) return h;
    if (pageOrigin) return pageOrigin;
    return DEFAULT_API_ORIGIN;
  }

  function pageOriginFor(loc, desktop) {
    if (desktop || !loc) return '';
    if (loc.protocol !== 'http:' && loc.protocol !== 'https:') return '';
    return loc.origin || (loc.protocol + '//' + loc.host);
  }

  // The rows of the model table, from the models on the shelf in their order (the option rules'
  // shelfModels). A duration of 0 is one the catalogue leaves unset.
  function modelRows(shelf) {
    return (Array.isArray(shelf) ? shelf : []).map(function (m) {
      var res = Array.isArray(m.resolutions) && m.resolutions.length ? m.resolutions.join(' / ') : '—';
      var lo = num(m.minDuration);
      var hi = num(m.maxDuration);
      var time = lo > 0 && hi > 0 ? lo + '–' + hi + ' 秒' : '以接口为准';
      var key = String(m.model || '');
      return {
        key: key,
        name: String(m.displayName || key),
        resolutions: res,
        price: time + ' · ' + priceText(m)
      };
    });
  }

  function spanText(values, unit) {
    var lo = Math.min.apply(null, values);
    var hi = Math.max.apply(null, values);
    return (lo === hi ? formatPoints(lo) : formatPoints(lo) + '–' + formatPoints(hi)) + unit;
  }

  // A model priced per second or by duration steps has no flat price (the catalogue says 0):
  // its range is shown instead of a price of nothing.
  function priceText(m) {
    var flat = num(m.price);
    if (flat > 0) return formatPoints(flat) + ' 积分/条';
    var perSecond = m.perSecond && typeof m.perSecond === 'object' ? Object.keys(m.perSecond).map(function (k) {
      return num(m.perSecond[k]);
    }).filter(function (v) { return v > 0; }) : [];
    if (perSecond.length) return spanText(perSecond, ' 积分/秒');
    var steps = [];
    if (m.steps && typeof m.steps === 'object') {
      Object.keys(m.steps).forEach(function (k) {
        (Array.isArray(m.steps[k]) ? m.steps[k] : []).forEach(function (st) {
          if (st && num(st.price) > 0) steps.push(num(st.price));
        });
      });
    }
    if (steps.length) return spanText(steps, ' 积分/条');
    return '0 积分/条';
  }

  var api = {
    QUOTA_PER_POINT: QUOTA_PER_POINT,
    DEFAULT_API_ORIGIN: DEFAULT_API_ORIGIN,
    formatPoints: formatPoints,
    formatAmount: formatAmount,
    formatMoney: formatMoney,
    historyRow: historyRow,
    nextPage: nextPage,
    quotaText: quotaText,
    isSystemToken: isSystemToken,
    tokenName: tokenName,
    tokenRow: tokenRow,
    deleteQuestion: deleteQuestion,
    defaultTokenName: defaultTokenName,
    readEnvelope: readEnvelope,
    apiBaseURL: apiBaseURL,
    pageOriginFor: pageOriginFor,
    modelRows: modelRows
  };
  root.VlConsole = api;
  if (typeof module === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
