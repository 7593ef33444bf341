// Address-bar routing between the views of the shell page.
//
// The same page is served at the root (embedded copy, desktop or browser) and under
// /ui/<version>/ (a versioned copy from the service). Under such a prefix only index.html exists on
// the server, so a view is carried in ?view= instead of the path, and a reload must still land on
// it. The pure planning functions are exported for node so the rules can be tested without a DOM.
(function (factory) {
  'use strict';
  var api = factory();
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  if (typeof window !== 'undefined' && window.document) api.install(window);
})(function () {
  'use strict';

  var VIEWS = {
    '/': 'home',
    '/tutorial': 'home',
    '/studio': 'studio',
    '/gallery': 'gallery',
    '/console': 'console',
    '/docs': 'docs'
  };

  function inTable(path) {
    return Object.prototype.hasOwnProperty.call(VIEWS, path);
  }

  function stripSlashes(path) {
    return String(path || '').replace(/\/+$/, '') || '/';
  }

  function prefixOf(pathname) {
    var m = /^\/ui\/[^/]+/.exec(pathname || '');
    return m ? m[0] : '';
  }

  function currentPath(pathname) {
    var p = String(pathname || '').slice(prefixOf(pathname).length) || '/';
    return p === '/index.html' ? '/' : p;
  }

  // The desktop program has no landing page of its own: its home is the workbench.
  function normalize(path, desktop) {
    var p = stripSlashes(path);
    if (!inTable(p)) p = '/';
    if (desktop && p === '/') p = '/studio';
    return p;
  }

  function linkTarget(path, prefix) {
    if (!prefix) return path;
    if (path === '/') return prefix + '/index.html';
    return prefix + '/index.html?view=' + encodeURIComponent(path);
  }

  function viewParam(search) {
    var v = new URLSearchParams(search || '').get('view');
    if (!v) return '';
    if (v.charAt(0) !== '/') v = '/' + v;
    return inTable(v) ? v : '';
  }

  function cutQueryAndHash(path) {
    return String(path || '').split(/[?#]/)[0];
  }

  // What route() should do at an address: the view path to show, and the address to put in place
  // of the current one (null to leave it).
  function planRoute(loc, desktop) {
    var pathname = loc.pathname || '/';
    var prefix = prefixOf(pathname);
    var param = viewParam(loc.search);
    var current = stripSlashes(currentPath(pathname));
    var wanted = param ? normalize(param, desktop) : normalize(current, desktop);
    var replaceWith = null;
    if (wanted !== current || param) {
      var params = new URLSearchParams(loc.search || '');
      params.delete('view');
      var rest = params.toString();
      var target = linkTarget(wanted, prefix);
      var query = rest && target.indexOf('?') < 0 ? '?' + rest : '';
      replaceWith = target + query + (loc.hash || '');
    }
    return { path: wanted, view: VIEWS[wanted], replaceWith: replaceWith };
  }

  // What navigate(path) should do: the view path to show and the address to push (null when the
  // page is already there, so repeated clicks do not pile up history entries). Under a prefix the
  // view lives in the query, so the query is part of "already there": otherwise going home from
  // ?view=%2Fdocs would keep that address and a reload would jump back to the docs.
  function planNavigate(path, loc, desktop) {
    var wanted = normalize(cutQueryAndHash(path), desktop);
    var prefix = prefixOf(loc.pathname);
    var target = linkTarget(wanted, prefix);
    var address = stripSlashes(loc.pathname) + (prefix ? loc.search || '' : '');
    var here = address === stripSlashes(target);
    return { path: wanted, view: VIEWS[wanted], pushTarget: here ? null : target };
  }

  // Only a plain primary click on an in-app absolute link is ours; anything with a modifier or
  // another button keeps the browser's meaning (new tab, new window, save link...).
  function shouldIntercept(ev, href) {
    if (!ev || ev.defaultPrevented) return false;
    if (ev.button !== 0) return false;
    if (ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return false;
    return typeof href === 'string' && href.charAt(0) === '/';
  }

  // The link's view, and the address it leads to, for marking the active navigation entry.
  function navLinkInfo(href, pathname, desktop) {
    var p = normalize(cutQueryAndHash(href), desktop);
    return { view: VIEWS[p], target: linkTarget(p, prefixOf(pathname)) };
  }

  function install(win) {
    var doc = win.document;
    var loc = win.location;

    // The program has no landing page of its own: its home is the studio.
    function isDesktop() {
      return !!(win.host && win.host.caps && win.host.caps.servedByService === false);
    }

    function show(path) {
      var name = VIEWS[path] || 'home';
      var blocks = doc.querySelectorAll('[data-view]');
      for (var i = 0; i < blocks.length; i++) {
        blocks[i].hidden = blocks[i].getAttribute('data-view') !== name;
      }
      var here = stripSlashes(loc.pathname);
      var links = doc.querySelectorAll('a[data-nav]');
      for (var j = 0; j < links.length; j++) {
        var info = navLinkInfo(links[j].getAttribute('href') || '', loc.pathname, isDesktop());
        var active = stripSlashes(info.target) === here || info.view === name;
        links[j].classList.toggle('active', active);
      }
      if (doc.body) doc.body.setAttribute('data-current-view', name);
      win.__appView = name;
      win.dispatchEvent(new win.CustomEvent('app:view', { detail: { view: name } }));
      return name;
    }

    function route() {
      var plan = planRoute(loc, isDesktop());
      if (plan.replaceWith !== null) {
        try {
          win.history.replaceState({ view: plan.view }, '', plan.replaceWith);
        } catch (e) {
          // A sandboxed or file: page may refuse; the view still shows.
        }
      }
      return show(plan.path);
    }

    function navigate(path) {
      var plan = planNavigate(path, loc, isDesktop());
      if (plan.pushTarget === null) return show(plan.path);
      try {
        win.history.pushState({ view: plan.view }, '', plan.pushTarget);
      } catch (e) {
        // A page the browser will not give history (sandboxed, file:, too many entries) still
        // shows the view it was asked for.
      }
      var name = show(plan.path);
      win.scrollTo(0, 0);
      return name;
    }

    doc.addEventListener('click', function (ev) {
      var a = ev.target && ev.target.closest ? ev.target.closest('a[data-nav]') : null;
      if (!a || !shouldIntercept(ev, a.getAttribute('href'))) return;
      ev.preventDefault();
      navigate(a.getAttribute('href'));
    });
    win.addEventListener('popstate', route);

    win.appNav = { route: route, navigate: navigate, views: VIEWS };

    function start() {
      if (win.host && win.host.caps && win.host.caps.localFs === false) {
        ['btnOpenDownload', 'btnOpenFolder'].forEach(function (id) {
          var el = doc.getElementById(id);
          if (el) el.hidden = true;
        });
      }
      route();
    }
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start);
    else start();
  }

  return {
    VIEWS: VIEWS,
    prefixOf: prefixOf,
    currentPath: currentPath,
    normalize: normalize,
    linkTarget: linkTarget,
    viewParam: viewParam,
    planRoute: planRoute,
    planNavigate: planNavigate,
    shouldIntercept: shouldIntercept,
    navLinkInfo: navLinkInfo,
    install: install
  };
});
