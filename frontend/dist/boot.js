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
//   This script decides whether the screen is wanted; boot-screen.js, loaded next, draws it.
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

  var TIMING = {
    readyCheckMs: 10000,
    hostCheckMs: 50,
    hostChecks: 100
  };

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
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
    // What boot-screen.js, the next script, needs to draw the boot screen, and whether it should.
    var me = doc.currentScript;
    var off = !!me && me.getAttribute('data-boot-screen') === 'off';
    win.VlBoot = {
      page: page,
      screenWanted: !off && bootWanted(win.location.search, storageGet(win, OPENED_KEY)),
      OPENED_KEY: OPENED_KEY,
      waitForHost: waitForHost,
      storageSet: storageSet,
      element: element
    };
  }

  return {
    FAILED_KEY_PREFIX: FAILED_KEY_PREFIX,
    OPENED_KEY: OPENED_KEY,
    NOT_READY_REASON: NOT_READY_REASON,
    TIMING: TIMING,
    uiSource: uiSource,
    failureReason: failureReason,
    rollbackAddress: rollbackAddress,
    bootWanted: bootWanted,
    waitForHost: waitForHost,
    storageSet: storageSet,
    element: element,
    install: install
  };
});
