// The boot screen of the desktop program (serve mode in a browser included): it covers the page
// while the backend checks for a newer UI pack and downloads it, then reopens the pages on the new
// one, or lets the user in on the pages at hand. boot.js, which runs first, decides whether it is
// wanted and hands over its pieces as window.VlBoot; this script only draws and drives it.
//
// The decisions are pure functions exported for node; install() wires them to a real window.
(function (factory) {
  'use strict';
  var boot = typeof module !== 'undefined' && module.exports ? require('./boot.js') : null;
  var api = factory(boot);
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  if (typeof window !== 'undefined' && window.location) api.install(window);
})(function (bootModule) {
  'use strict';

  var ACCENT = '#6c8cff';
  var ORANGE = '#ff9800';

  var TIMING = {
    pollMs: 200,
    pollAfterRejectMs: 500,
    pollAfterRetryMs: 400,
    openDelayMs: 300,
    timeLimitMs: 22000,
    fadeRemoveMs: 200
  };

  var TEXT = {
    checking: '正在检查界面更新…',
    downloadingPrefix: '正在下载新界面',
    failedPrefix: '新界面加载失败：',
    openingNew: '正在打开新界面 ',
    opening: '正在打开界面…',
    retrying: '正在重试…',
    retry: '重试',
    skip: '跳过，先进入',
    skipAfterError: '先跳过，用现有界面'
  };

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }


  // ---- pure decisions ----

  function bootRender(status) {
    var s = status || {};
    if (s.phase === 'downloading') {
      var total = num(s.total);
      if (total > 0) {
        var received = num(s.received);
        var pct = Math.round((received * 100) / total);
        return {
          text: TEXT.downloadingPrefix + ' ' + received + '/' + total + '…',
          percent: Math.max(0, Math.min(100, pct)),
          color: ACCENT
        };
      }
      return { text: TEXT.downloadingPrefix + '…', percent: 8, color: ACCENT };
    }
    return { text: TEXT.checking, percent: 4, color: ACCENT };
  }

  // How a finished check ends the screen. `page` is uiSource() of the running pages.
  function bootFinish(status, page) {
    var s = status || {};
    var embedded = str(s.embedded);
    var error = str(s.error);
    if (error) {
      return { kind: 'error', text: TEXT.failedPrefix + error, percent: 100, color: ORANGE };
    }
    var target = str(s.version) || embedded;
    var current = page && page.source === 'remote' ? str(page.version) : embedded;
    // An answer that names no version at all (none came) has nothing to switch to.
    if (target && target !== current) {
      return { kind: 'open', text: TEXT.openingNew + target + '…', percent: 100, color: ACCENT, target: target };
    }
    return { kind: 'fade', text: TEXT.opening, percent: 100, color: ACCENT };
  }

  // ---- the screen ----

  var STYLE =
    '#vlBoot{position:fixed;inset:0;z-index:2147483600;display:flex;align-items:center;justify-content:center;' +
    'background:#141419;color:#e8e8ee;font-family:"Microsoft YaHei","Segoe UI",sans-serif;font-size:13px;' +
    'opacity:1;transition:opacity .18s ease}' +
    '#vlBoot.vl-boot-out{opacity:0;pointer-events:none}' +
    '#vlBoot .vl-boot-box{box-sizing:border-box;width:100%;max-width:420px;padding:0 24px;text-align:center}' +
    '#vlBoot .vl-boot-brand{margin:0 0 28px;color:' + ACCENT + ';font-size:30px;font-weight:700;' +
    'letter-spacing:.18em;text-indent:.18em}' +
    '#vlBoot .vl-boot-status{min-height:20px;margin:0 0 14px;font-size:14px;line-height:20px;overflow-wrap:anywhere}' +
    '#vlBoot .vl-boot-track{height:4px;border-radius:2px;background:#2a2a33;overflow:hidden}' +
    '#vlBoot .vl-boot-bar{height:100%;width:4%;border-radius:2px;background:' + ACCENT + ';transition:width .2s ease}' +
    '#vlBoot .vl-boot-actions{display:flex;justify-content:center;gap:10px;margin-top:26px}' +
    '#vlBoot button{font:inherit;font-size:13px;line-height:18px;padding:7px 16px;border-radius:6px;cursor:pointer;' +
    'border:1px solid #33333c;background:transparent;color:#9a9aa8}' +
    '#vlBoot button:hover{color:#e8e8ee;border-color:#4a4a56}' +
    '#vlBoot button.vl-boot-retry{background:' + ACCENT + ';border-color:' + ACCENT + ';color:#fff}' +
    '#vlBoot button.vl-boot-retry:hover{filter:brightness(1.08)}' +
    '#vlBoot button:disabled{opacity:.45;cursor:default;filter:none}' +
    '#vlBoot button:focus{outline:2px solid ' + ACCENT + ';outline-offset:2px}' +
    '#vlBoot button:focus:not(:focus-visible):hover{outline-color:transparent}' +
    '#vlBoot [hidden]{display:none!important}';

  function BootScreen(win, host, page) {
    this.win = win;
    this.app = host.app;
    this.page = page;
    this.phase = 'polling';  // 'polling' | 'finished' | 'retrying' | 'gone'
    this.retried = false;
    this.pollTimer = null;
    this.limitTimer = null;
    this.openTimer = null;
  }

  BootScreen.prototype.build = function () {
    var doc = this.win.document;
    var self = this;
    function el(tag, cls, text) { return element(doc, tag, cls, text); }
    var root = el('div');
    root.id = 'vlBoot';
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    root.setAttribute('aria-labelledby', 'vlBootBrand');
    root.setAttribute('aria-describedby', 'vlBootStatus');
    var style = el('style');
    style.textContent = STYLE;
    var box = el('div', 'vl-boot-box');
    var brand = el('div', 'vl-boot-brand', 'Velloran');
    brand.id = 'vlBootBrand';
    var status = el('div', 'vl-boot-status', TEXT.checking);
    status.id = 'vlBootStatus';
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    var track = el('div', 'vl-boot-track');
    track.setAttribute('role', 'progressbar');
    track.setAttribute('aria-label', '界面更新进度');
    track.setAttribute('aria-valuemin', '0');
    track.setAttribute('aria-valuemax', '100');
    var bar = el('div', 'vl-boot-bar');
    track.appendChild(bar);
    var actions = el('div', 'vl-boot-actions');
    var retry = el('button', 'vl-boot-retry', TEXT.retry);
    retry.type = 'button';
    retry.id = 'vlBootRetry';
    retry.hidden = true;
    var skip = el('button', 'vl-boot-skip', TEXT.skip);
    skip.type = 'button';
    skip.id = 'vlBootSkip';
    retry.addEventListener('click', function () { self.retry(); });
    skip.addEventListener('click', function () { self.skip(); });
    // The layer is modal: Tab cycles through its own buttons instead of the page hidden below.
    root.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Tab') return;
      var order = [retry, skip].filter(function (b) { return !b.hidden && !b.disabled; });
      if (!order.length) return;
      var at = order.indexOf(doc.activeElement);
      var next = at < 0 ? 0 : (at + (ev.shiftKey ? order.length - 1 : 1)) % order.length;
      ev.preventDefault();
      order[next].focus();
    });
    actions.appendChild(retry);
    actions.appendChild(skip);
    box.appendChild(brand);
    box.appendChild(status);
    box.appendChild(track);
    box.appendChild(actions);
    root.appendChild(style);
    root.appendChild(box);
    this.root = root;
    this.status = status;
    this.track = track;
    this.bar = bar;
    this.retryBtn = retry;
    this.skipBtn = skip;
  };

  BootScreen.prototype.paint = function (view) {
    this.status.textContent = view.text;
    this.bar.style.width = view.percent + '%';
    this.bar.style.background = view.color;
    this.track.setAttribute('aria-valuenow', String(view.percent));
  };

  BootScreen.prototype.show = function () {
    var self = this;
    var doc = this.win.document;
    storageSet(this.win, boot.OPENED_KEY, '1');
    this.build();
    this.paint(bootRender(null));
    (doc.body || doc.documentElement).appendChild(this.root);
    // The layer is modal for the keyboard too: the page below may open its sign-in dialog and
    // focus a field there, which the user cannot see; focus comes back to the layer's button.
    this.guard = function (ev) {
      if (self.phase === 'gone' || self.root.contains(ev.target)) return;
      self.focusButton();
    };
    doc.addEventListener('focusin', this.guard, true);
    this.focusButton();
    this.limitTimer = this.win.setTimeout(function () {
      self.limitTimer = null;
      if (self.phase === 'polling') self.fadeOut();
    }, TIMING.timeLimitMs);
    this.poll();
  };

  // The button a key press should reach: "重试" while it can be pressed, else the skip button.
  BootScreen.prototype.focusButton = function () {
    var r = this.retryBtn;
    (r.hidden || r.disabled ? this.skipBtn : r).focus();
  };

  BootScreen.prototype.schedulePoll = function (ms) {
    var self = this;
    if (this.pollTimer !== null) this.win.clearTimeout(this.pollTimer);
    this.pollTimer = this.win.setTimeout(function () {
      self.pollTimer = null;
      self.poll();
    }, ms);
  };

  BootScreen.prototype.poll = function () {
    var self = this;
    if (this.phase !== 'polling') return;
    var answer;
    try {
      answer = this.app.UIBootStatus();
    } catch (e) {
      this.schedulePoll(TIMING.pollAfterRejectMs);
      return;
    }
    Promise.resolve(answer).then(function (st) {
      if (self.phase !== 'polling') return;
      if (!st || st.done) {
        self.finish(st);
        return;
      }
      self.paint(bootRender(st));
      self.schedulePoll(TIMING.pollMs);
    }, function () {
      if (self.phase === 'polling') self.schedulePoll(TIMING.pollAfterRejectMs);
    });
  };

  BootScreen.prototype.cancelLimit = function () {
    if (this.limitTimer !== null) this.win.clearTimeout(this.limitTimer);
    this.limitTimer = null;
  };

  BootScreen.prototype.finish = function (st) {
    var self = this;
    var win = this.win;
    this.phase = 'finished';
    this.cancelLimit();
    var end = bootFinish(st, this.page);
    this.paint(end);
    if (end.kind === 'error') {
      this.skipBtn.textContent = TEXT.skipAfterError;
      var canRetry = typeof this.app.UIBootRetry === 'function';
      this.retryBtn.hidden = !canRetry;
      this.retryBtn.disabled = this.retried;
      this.focusButton();
      return;
    }
    this.openTimer = win.setTimeout(function () {
      self.openTimer = null;
      if (self.phase !== 'finished') return;
      if (end.kind === 'open') win.location.replace('/');
      else self.fadeOut();
    }, TIMING.openDelayMs);
  };

  BootScreen.prototype.skip = function () {
    this.fadeOut();
  };

  BootScreen.prototype.retry = function () {
    var self = this;
    if (this.phase === 'gone' || this.retried) return;
    if (typeof this.app.UIBootRetry !== 'function') {
      this.fadeOut();
      return;
    }
    this.retried = true;
    this.phase = 'retrying';
    this.cancelLimit();
    this.retryBtn.hidden = true;
    this.retryBtn.disabled = true;
    this.skipBtn.textContent = TEXT.skip;
    this.paint({ text: TEXT.retrying, percent: 4, color: ACCENT });
    this.focusButton();
    function resume() {
      if (self.phase !== 'retrying') return;
      self.phase = 'polling';
      self.schedulePoll(TIMING.pollAfterRetryMs);
    }
    var answer;
    try {
      answer = this.app.UIBootRetry();
    } catch (e) {
      resume();
      return;
    }
    Promise.resolve(answer).then(resume, resume);
  };

  BootScreen.prototype.fadeOut = function () {
    var self = this;
    if (this.phase === 'gone') return;
    this.phase = 'gone';
    this.cancelLimit();
    if (this.pollTimer !== null) this.win.clearTimeout(this.pollTimer);
    if (this.openTimer !== null) this.win.clearTimeout(this.openTimer);
    this.pollTimer = this.openTimer = null;
    this.win.document.removeEventListener('focusin', this.guard, true);
    if (this.root.contains(this.win.document.activeElement)) this.win.document.activeElement.blur();
    this.root.classList.add('vl-boot-out');
    this.win.setTimeout(function () {
      if (self.root.parentNode) self.root.parentNode.removeChild(self.root);
    }, TIMING.fadeRemoveMs);
  };

  // What boot.js handed over: the page's source, whether the screen is wanted, and its helpers.
  var boot = bootModule;
  var storageSet = function (win, key, value) { boot.storageSet(win, key, value); };
  var element = function (doc, tag, cls, text) { return boot.element(doc, tag, cls, text); };

  function install(win) {
    boot = boot || win.VlBoot;
    if (!boot || !boot.screenWanted) return;
    boot.waitForHost(win, function (host) {
      if (!host || !host.caps || !host.caps.uiPacks) return;
      if (!host.app || typeof host.app.UIBootStatus !== 'function') return;
      new BootScreen(win, host, boot.page).show();
    });
  }

  return {
    TIMING: TIMING,
    TEXT: TEXT,
    bootRender: bootRender,
    bootFinish: bootFinish,
    install: install
  };
});
