// The billing view (top-up, balance, balance history) and the docs view's live parts (API base
// address, model table, API tokens). Both need a signed-in user. On the desktop host the tokens go
// through the bound token operations; elsewhere through the service's token panel, same-origin
// with the browser's session cookie. A token's plain key lives only in the key dialog, and only
// while it is open.
(function () {
  'use strict';

  var C = window.VlConsole;
  var O = window.VlOptions;
  var T = window.VlTasks;
  var call = window.VlHost.call;
  var has = window.VlHost.has;
  var HISTORY_PAGE = 50;

  var $ = function (id) { return document.getElementById(id); };

  // Every load takes a number; an answer for an older number is dropped, so a reload never gets a
  // stale page appended to it.
  var consoleGen = 0;
  var historyGen = 0;
  var docsGen = 0;
  var tokensGen = 0;
  var history = { before: 0, more: false, busy: false };

  // Pages the service serves reach its token panel themselves (same origin, session cookie).
  function isDesktop() {
    return !!(window.host && window.host.caps && window.host.caps.servedByService === false);
  }

  function errText(err) {
    var m = T.messageOf(err);
    return m === 'undefined' || m === 'null' ? '' : m;
  }

  function note(text, isError) {
    var div = document.createElement('div');
    div.className = isError ? 'list-note error' : 'list-note';
    div.textContent = text;
    return div;
  }

  function span(className, text) {
    var s = document.createElement('span');
    s.className = className;
    s.textContent = text;
    return s;
  }

  function button(text, className, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = text;
    b.addEventListener('click', function () { onClick(b); });
    return b;
  }

  function authState() {
    return call('AuthState').then(function (s) { return s || {}; }, function () { return { authed: false }; });
  }

  function showSignedIn(prefix, authed) {
    $(prefix + 'Notice').hidden = authed;
    $(prefix + 'Content').hidden = !authed;
  }

  // ---- billing ----

  function setBalance(v) {
    $('consoleBalance').textContent = C.formatPoints(v);
  }

  function loadConsole() {
    var g = ++consoleGen;
    historyGen++;
    return authState().then(function (s) {
      if (g !== consoleGen) return;
      var authed = !!s.authed;
      showSignedIn('console', authed);
      if (!authed) return;
      setBalance(s.balance);
      loadHistory(true);
    });
  }

  function refreshBalance() {
    return authState().then(function (s) {
      if (s.authed) setBalance(s.balance);
    });
  }

  function historyRow(item) {
    var r = C.historyRow(item);
    var row = document.createElement('div');
    row.className = 'bill-row';
    var label = span('bill-label', r.label);
    label.title = r.label;
    row.appendChild(label);
    row.appendChild(span('bill-amount ' + (r.positive ? 'pos' : 'neg'), r.amount));
    row.appendChild(span('bill-after', r.after));
    return row;
  }

  function loadHistory(first) {
    if (!has('Billing')) return Promise.resolve();
    if (!first && (!history.more || history.busy)) return Promise.resolve();
    var list = $('consoleHistory');
    var more = $('btnConsoleMore');
    var g = first ? ++historyGen : historyGen;
    if (first) {
      history.before = 0;
      list.replaceChildren(note('加载中…'));
    }
    history.busy = true;
    more.disabled = true;
    return call('Billing', [HISTORY_PAGE, history.before]).then(function (r) {
      if (g !== historyGen) return;
      var page = C.nextPage(r);
      history.before = page.before;
      history.more = page.more;
      var items = r && Array.isArray(r.items) ? r.items : [];
      if (first) {
        list.replaceChildren();
        if (!items.length) list.appendChild(note('暂无明细'));
      }
      var frag = document.createDocumentFragment();
      items.forEach(function (it) { frag.appendChild(historyRow(it)); });
      list.appendChild(frag);
      if (r && r.balance !== undefined && first) setBalance(r.balance);
    }, function (err) {
      if (g !== historyGen) return;
      history.more = false;
      list.replaceChildren(note(errText(err) || '加载失败', true));
    }).then(function () {
      if (g !== historyGen) return;
      history.busy = false;
      more.disabled = false;
      more.hidden = !history.more;
    });
  }

  function topup() {
    var field = $('consoleTopupCode');
    var btn = $('btnConsoleTopup');
    var code = field.value.trim();
    if (!code) {
      window.alert('请输入充值卡密');
      field.focus();
      return;
    }
    if (btn.disabled) return;
    btn.disabled = true;
    call('Topup', [code]).then(function (r) {
      if (!r || !r.ok) throw new Error((r && r.msg) || '充值失败');
      field.value = '';
      return refreshBalance().then(function () {
        window.alert((r.msg || '充值成功') + '，当前余额 ' + $('consoleBalance').textContent + ' 积分');
        // The top bar shows the balance too; its "auth:updated" reloads this view with the new line.
        window.dispatchEvent(new CustomEvent('auth:refresh'));
      });
    }).catch(function (err) {
      window.alert('充值失败：' + errText(err));
    }).then(function () {
      btn.disabled = false;
    });
  }

  // ---- docs ----

  function loadDocs() {
    var g = ++docsGen;
    return authState().then(function (s) {
      if (g !== docsGen) return;
      var authed = !!s.authed;
      showSignedIn('docs', authed);
      if (!authed) return;
      loadTokens();
      fillBaseURL();
      buildModels(g);
    });
  }

  function fillBaseURL() {
    var own = has('GetAPIBaseURL') ? call('GetAPIBaseURL').then(null, function () { return ''; }) : Promise.resolve('');
    return own.then(function (v) {
      var base = C.apiBaseURL(v, C.pageOriginFor(window.location, isDesktop()));
      var els = document.querySelectorAll('[data-api-base]');
      for (var i = 0; i < els.length; i++) els[i].textContent = base;
    });
  }

  function cell(tag, text) { return window.VlDom.el(tag, '', text); }

  function buildModels(g) {
    var box = $('docsModels');
    return call('GetModels').then(function (r) {
      return Array.isArray(r) ? r : (r && Array.isArray(r.models) ? r.models : []);
    }, function () { return []; }).then(function (list) {
      if (g !== docsGen) return;
      var rows = C.modelRows(O.shelfModels(list));
      if (!rows.length) {
        box.replaceChildren(note('暂无可用模型'));
        return;
      }
      var table = document.createElement('table');
      table.className = 'docs-table';
      var head = document.createElement('tr');
      ['模型', '说明', '分辨率', '时长 / 单价'].forEach(function (h) { head.appendChild(cell('th', h)); });
      var thead = document.createElement('thead');
      thead.appendChild(head);
      var tbody = document.createElement('tbody');
      rows.forEach(function (m) {
        var tr = document.createElement('tr');
        var key = document.createElement('td');
        key.appendChild(cell('code', m.key));
        tr.appendChild(key);
        tr.appendChild(cell('td', m.name));
        tr.appendChild(cell('td', m.resolutions));
        tr.appendChild(cell('td', m.price));
        tbody.appendChild(tr);
      });
      table.appendChild(thead);
      table.appendChild(tbody);
      box.replaceChildren(table);
      var examples = document.querySelectorAll('[data-example-model]');
      for (var i = 0; i < examples.length; i++) examples[i].textContent = rows[0].key;
    });
  }

  // ---- tokens ----

  var tokens = {
    list: function () { return call('ListAPITokens'); },
    reveal: function (id) { return call('RevealAPIToken', [id]); },
    remove: function (id) { return call('DeleteAPIToken', [id]); }
  };

  function loadTokens() {
    var g = ++tokensGen;
    var list = $('tokenList');
    list.replaceChildren(note('加载中…'));
    return tokens.list().then(function (items) {
      if (g !== tokensGen) return;
      var arr = Array.isArray(items) ? items : [];
      if (!arr.length) {
        list.replaceChildren(note('还没有令牌，点右上角「创建令牌」'));
        return;
      }
      var frag = document.createDocumentFragment();
      arr.forEach(function (t) { frag.appendChild(tokenRow(t)); });
      list.replaceChildren(frag);
    }, function (err) {
      if (g !== tokensGen) return;
      list.replaceChildren(note('令牌列表加载失败：' + errText(err), true));
    });
  }

  function tokenRow(token) {
    var r = C.tokenRow(token);
    var row = document.createElement('div');
    row.className = 'token-row';
    var title = document.createElement('div');
    title.className = 'token-title';
    var name = span('token-name-text', r.name);
    name.title = r.name;
    title.appendChild(name);
    if (r.system) {
      var tag = span('tag-system', '系统');
      tag.title = '客户端自动使用的令牌';
      title.appendChild(tag);
    }
    row.appendChild(title);
    row.appendChild(span('token-mask', r.key));
    row.appendChild(span('token-quota', r.quota));
    var actions = document.createElement('div');
    actions.className = 'token-actions';
    actions.appendChild(button('显示', 'btn btn-sm', function (b) { reveal(token.id, b); }));
    actions.appendChild(button('删除', 'btn btn-sm btn-danger', function (b) { remove(token, b); }));
    row.appendChild(actions);
    return row;
  }

  function reveal(id, btn) {
    btn.disabled = true;
    return tokens.reveal(id).then(function (key) {
      if (!key) throw new Error('服务端没有返回令牌明文');
      showKey(String(key));
    }).catch(function (err) {
      window.alert('读取令牌失败：' + errText(err));
    }).then(function () {
      btn.disabled = false;
    });
  }

  function remove(token, btn) {
    if (!window.confirm(C.deleteQuestion(token))) return;
    btn.disabled = true;
    tokens.remove(token.id).then(function () {
      return loadTokens();
    }, function (err) {
      btn.disabled = false;
      window.alert('删除失败：' + errText(err));
    });
  }

  function createToken() {
    var field = $('tokenName');
    var btn = $('btnTokenCreate');
    if (btn.disabled) return;
    var name = field.value.trim() || C.defaultTokenName(new Date());
    btn.disabled = true;
    var created = false;
    // In a browser the host makes the token and then finds it by name to show its key; an error
    // marked `created` means the token exists and only showing its key failed.
    var done = call('CreateAPIToken', [name]).then(function (t) {
      created = true;
      field.value = '';
      if (t && t.key) showKey(String(t.key));
      return loadTokens();
    });
    done.catch(function (err) {
      if (err && err.created && !created) {
        created = true;
        field.value = '';
      }
      if (!created) {
        window.alert('创建失败：' + errText(err));
        return;
      }
      // The token exists; only showing its key failed. Saying "创建失败" would send the user to
      // make another; the list shows the one that was made.
      window.alert('令牌已创建，但显示密钥失败：' + errText(err) + '。可在列表中点「显示」再试。');
      return loadTokens();
    }).then(function () {
      btn.disabled = false;
    });
  }

  // ---- key dialog ----

  function setKeyMsg(text) {
    $('tokenMsg').textContent = text;
  }

  function showKey(key) {
    $('tokenKey').textContent = key;
    setKeyMsg('');
    $('tokenModal').classList.remove('hidden');
    $('btnTokenCopy').focus();
  }

  function closeKey() {
    $('tokenModal').classList.add('hidden');
    $('tokenKey').textContent = '';
    setKeyMsg('');
  }

  function selectKey() {
    var el = $('tokenKey');
    var sel = window.getSelection();
    if (!sel) return;
    var range = document.createRange();
    range.selectNodeContents(el);
    sel.removeAllRanges();
    sel.addRange(range);
    el.focus();
  }

  function copyKey() {
    var key = $('tokenKey').textContent;
    var clip = navigator.clipboard;
    var write = window.isSecureContext && clip && typeof clip.writeText === 'function'
      ? Promise.resolve().then(function () { return clip.writeText(key); })
      : Promise.reject(new Error('no clipboard'));
    write.then(function () {
      setKeyMsg('已复制到剪贴板');
    }, function () {
      selectKey();
      setKeyMsg('已选中，请按 Ctrl+C 复制');
    });
  }

  // ---- wiring ----

  function openLogin() {
    window.dispatchEvent(new CustomEvent('auth:login'));
    $('loginUser').focus();
  }

  function reloadVisible() {
    if (window.__appView === 'console') loadConsole();
    else if (window.__appView === 'docs') loadDocs();
  }

  function onEnter(el, fn) {
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        fn();
      }
    });
  }

  // The rail scrolls within the page instead of changing the address: a new fragment would be a
  // history entry, and going back through it would reload the view.
  function bindRail() {
    var links = document.querySelectorAll('.docs-rail a[href^="#"]');
    var byId = {};
    Array.prototype.forEach.call(links, function (a) {
      var id = a.getAttribute('href').slice(1);
      byId[id] = a;
      a.addEventListener('click', function (ev) {
        var target = document.getElementById(id);
        if (!target) return;
        ev.preventDefault();
        var still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
        target.scrollIntoView({ block: 'start', behavior: still ? 'auto' : 'smooth' });
      });
    });
    if (typeof window.IntersectionObserver !== 'function') return;
    var seen = new window.IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (!e.isIntersecting || !byId[e.target.id]) return;
        Array.prototype.forEach.call(links, function (a) { a.classList.toggle('active', a === byId[e.target.id]); });
      });
    }, { root: document.querySelector('.views'), rootMargin: '0px 0px -70% 0px' });
    Object.keys(byId).forEach(function (id) {
      var el = document.getElementById(id);
      if (el) seen.observe(el);
    });
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-login]'), function (b) {
      b.addEventListener('click', openLogin);
    });
    $('btnConsoleTopup').addEventListener('click', topup);
    onEnter($('consoleTopupCode'), topup);
    $('btnConsoleBalance').addEventListener('click', refreshBalance);
    $('btnConsoleHistory').addEventListener('click', function () { loadHistory(true); });
    $('btnConsoleMore').addEventListener('click', function () { loadHistory(false); });
    $('btnTokenCreate').addEventListener('click', createToken);
    onEnter($('tokenName'), createToken);
    $('btnTokenRefresh').addEventListener('click', loadTokens);
    $('btnTokenCopy').addEventListener('click', copyKey);
    $('btnTokenClose').addEventListener('click', closeKey);
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && !$('tokenModal').classList.contains('hidden')) closeKey();
    });
    bindRail();

    window.addEventListener('app:view', function (ev) {
      var view = ev && ev.detail && ev.detail.view;
      if (view === 'console') loadConsole();
      else if (view === 'docs') loadDocs();
    });
    window.addEventListener('auth:updated', reloadVisible);
    if (window.host && typeof window.host.on === 'function') window.host.on('auth:changed', reloadVisible);
    // The router may have shown one of these views before this script ran.
    reloadVisible();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
