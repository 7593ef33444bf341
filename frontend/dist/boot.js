// Runs first. It tells later scripts whether this copy of the pages came with the executable or
// was fetched from the service as a versioned pack under /ui/<version>/, and it guards both ways a
// start can go:
//
// - A remote pack watches its own start (the pack watchdog). A script or style sheet that fails
//   to load, an uncaught error, or a workbench that is not ready within 10 s asks the backend to
//   roll back and reloads. Once the workbench is ready the watch ends: an error after a good start
//   says nothing about the pack, and rolling back a working pack for it would cost the user the
//   newer pages. The built-in pages are never rolled back (there is nothing older to go to).
// - In the desktop program (serve mode in a browser included) a boot screen covers the page while
//   the backend checks for a newer pack and downloads it, then reopens the pages on the new one.
//
// The decisions are pure functions exported for node; install() wires them to a real window.
(function (factory) {
  'use strict';
  var api = factory();
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  if (typeof window !== 'undefined' && window.location) api.install(window);
})(function () {
  'use strict';

  var FAILED_KEY_PREFIX = 'qm.ui.failed.';
  var OPENED_KEY = 'vl_boot_opened';
  var NOT_READY_REASON = 'watchdog: UI not ready in 10s';

  var ACCENT = '#6c8cff';
  var ORANGE = '#ff9800';

  var TIMING = {
    readyCheckMs: 10000,
    hostCheckMs: 50,
    hostChecks: 100,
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

  function uiSource(pathname) {
    var m = /^\/ui\/([^/]+)\//.exec(str(pathname));
    return m ? { source: 'remote', version: m[1] } : { source: 'embedded', version: '' };
  }

  // Why an error event means the pack failed to start, or null when it does not count.
  function failureReason(ev) {
    if (!ev) return null;
    var t = ev.target;
    var tag = t && typeof t.tagName === 'string' ? t.tagName.toUpperCase() : '';
    if (tag === 'SCRIPT') {
      return 'resource failed: ' + str(t.src || (t.getAttribute && t.getAttribute('src')));
    }
    if (tag === 'LINK' && /(^|\s)stylesheet(\s|$)/i.test(str(t.rel))) {
      return 'resource failed: ' + str(t.href || (t.getAttribute && t.getAttribute('href')));
    }
    if (ev.message) return 'script error: ' + str(ev.message);
    return null;
  }

  // Where a failed pack goes once the backend answered UIRollback: true means another pack or the
  // built-in pages are active, so the shell's entry page picks them; anything else is safe mode.
  function rollbackAddress(result) {
    return result === true ? '/' : '/?safe=1';
  }

  // The boot screen belongs to the first start of a window's session only; safe mode is itself
  // the way out of a bad start, so it never waits for a check.
  function bootWanted(search, opened) {
    if (/(^|[?&])safe=1(&|$)/.test(str(search).replace(/^\?/, ''))) return false;
    return opened !== '1';
  }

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

  // ---- the window ----

  function storageGet(win, key) {
    try {
      return win.sessionStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(win, key, value) {
    try {
      win.sessionStorage.setItem(key, value);
    } catch (e) {
      // Private modes and full storage refuse; the page works the same, only forgets sooner.
    }
  }

  // Calls back with window.host once the host selector has run, or with null when it has not
  // after hostChecks checks. The first look is at DOMContentLoaded, when every plain script ran.
  function waitForHost(win, cb) {
    var checks = 0;
    var done = false;
    var timer = null;
    function look(counted) {
      if (done) return;
      if (win.host) {
        done = true;
        if (timer !== null) win.clearTimeout(timer);
        cb(win.host);
        return;
      }
      if (counted) checks++;
      if (checks >= TIMING.hostChecks) {
        done = true;
        cb(null);
        return;
      }
      if (counted || timer === null) {
        timer = win.setTimeout(function () { timer = null; look(true); }, TIMING.hostCheckMs);
      }
    }
    var doc = win.document;
    if (doc && doc.readyState === 'loading' && doc.addEventListener) {
      doc.addEventListener('DOMContentLoaded', function () { look(false); });
    }
    look(false);
  }

  // Leaves the page for `address` without running the rest of it.
  function leave(win, address) {
    try {
      if (typeof win.stop === 'function') win.stop();
    } catch (e) {
      // Nothing to stop.
    }
    win.location.replace(address);
  }

  // Returns false when the page is on its way out (a pack that failed before in this session).
  function startWatchdog(win, version) {
    var key = FAILED_KEY_PREFIX + version;
    if (storageGet(win, key) === '1') {
      leave(win, '/?safe=1');
      return false;
    }

    var state = 'armed';  // then 'ready' or 'failed', for good

    function onError(ev) {
      if (state !== 'armed') return;
      var reason = failureReason(ev);
      if (reason) fail(reason);
    }

    function stopWatching(next) {
      if (state !== 'armed') return;
      state = next;
      win.removeEventListener('error', onError, true);
    }

    win.addEventListener('error', onError, true);

    // The workbench announces readiness by assigning window.__UIReady; catching the assignment
    // ends the watch at that moment rather than at the 10 s check.
    var ready = win.__UIReady;
    try {
      Object.defineProperty(win, '__UIReady', {
        configurable: true,
        enumerable: true,
        get: function () { return ready; },
        set: function (v) {
          ready = v;
          if (v === true) stopWatching('ready');
        }
      });
    } catch (e) {
      // Without the hook the 10 s check below still ends the watch.
    }

    win.setTimeout(function () {
      if (state !== 'armed') return;
      if (win.__UIReady === true) stopWatching('ready');
      else fail(NOT_READY_REASON);
    }, TIMING.readyCheckMs);

    function fail(reason) {
      if (state !== 'armed') return;
      stopWatching('failed');
      // The failure may come from a script that runs before the host selector; the decision
      // needs the host, so it waits for it.
      waitForHost(win, function (host) {
        // Packs come from the desktop program, the one host that can roll one back. Elsewhere
        // (a browser served by the service) nothing is swapped, so nothing is done.
        if (host && host.caps && !host.caps.uiPacks) return;
        storageSet(win, key, '1');
        var rollback = host && host.app ? host.app.UIRollback : null;
        function go(result) { win.location.replace(rollbackAddress(result)); }
        if (typeof rollback !== 'function') return go(false);
        var answer;
        try {
          answer = rollback(reason || 'unknown');
        } catch (e) {
          return go(false);
        }
        if (!answer || typeof answer.then !== 'function') return go(false);
        answer.then(go, function () { go(false); });
      });
    }
    return true;
  }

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
    storageSet(this.win, OPENED_KEY, '1');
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

  function startBootScreen(win, page) {
    if (!bootWanted(win.location.search, storageGet(win, OPENED_KEY))) return;
    waitForHost(win, function (host) {
      if (!host || !host.caps || !host.caps.uiPacks) return;
      if (!host.app || typeof host.app.UIBootStatus !== 'function') return;
      new BootScreen(win, host, page).show();
    });
  }

  // The pages' one way to build an element: a tag, an optional class, an optional text (never
  // markup). Published as window.VlDom.el, since this script comes first on every page.
  function element(doc, tag, cls, text) {
    var e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function install(win) {
    var page = uiSource(win.location.pathname);
    win.__UI_SOURCE__ = page.source;
    win.__UI_VERSION__ = page.version;
    // This page set's own version, for cache-busting scripts loaded later when no prefix names one.
    win.__VL_BUILD__ = '2';
    var doc = win.document;
    if (!doc || typeof win.addEventListener !== 'function') return;
    win.VlDom = { el: function (tag, cls, text) { return element(doc, tag, cls, text); } };
    if (page.source === 'remote' && !startWatchdog(win, page.version)) return;
    var me = doc.currentScript;
    if (me && me.getAttribute('data-boot-screen') === 'off') return;
    startBootScreen(win, page);
  }

  return {
    FAILED_KEY_PREFIX: FAILED_KEY_PREFIX,
    OPENED_KEY: OPENED_KEY,
    NOT_READY_REASON: NOT_READY_REASON,
    TIMING: TIMING,
    TEXT: TEXT,
    uiSource: uiSource,
    failureReason: failureReason,
    rollbackAddress: rollbackAddress,
    bootWanted: bootWanted,
    bootRender: bootRender,
    bootFinish: bootFinish,
    element: element,
    install: install
  };
});
