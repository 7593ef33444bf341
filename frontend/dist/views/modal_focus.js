// Dialogs hold the keyboard while open and give focus back to what opened them. Every dialog is a
// `.modal[role="dialog"]` shown by dropping its "hidden" class, whichever view opens it, so this
// watches the class rather than asking each view: Tab and Shift+Tab cycle inside the topmost open
// dialog; on opening, focus moves in unless the view already put it somewhere inside; on closing
// (Escape, a button, the mask), focus returns to the control last focused outside any dialog.
(function () {
  'use strict';
  var SELECTOR = '.modal[role="dialog"]';
  var TABBABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
    'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  var opener = null;

  function shown(el) {
    return !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length) &&
      window.getComputedStyle(el).visibility !== 'hidden';
  }
  function tabbables(root) {
    return Array.prototype.filter.call(root.querySelectorAll(TABBABLE), shown);
  }
  function topDialog() {
    var open = document.querySelectorAll(SELECTOR + ':not(.hidden)');
    return open.length ? open[open.length - 1] : null;
  }

  document.addEventListener('focusin', function (ev) {
    var t = ev.target;
    if (t && t.closest && !t.closest(SELECTOR)) opener = t;
  }, true);

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Tab' || ev.defaultPrevented) return;
    var dialog = topDialog();
    if (!dialog) return;
    var list = tabbables(dialog);
    if (!list.length) {
      ev.preventDefault();
      return;
    }
    var active = document.activeElement;
    var inside = dialog.contains(active);
    if (ev.shiftKey && (!inside || active === list[0])) {
      ev.preventDefault();
      list[list.length - 1].focus();
    } else if (!ev.shiftKey && (!inside || active === list[list.length - 1])) {
      ev.preventDefault();
      list[0].focus();
    }
  });

  function changed(dialog) {
    var active = document.activeElement;
    if (!dialog.classList.contains('hidden')) {
      if (!dialog.contains(active)) {
        var list = tabbables(dialog);
        if (list.length) list[0].focus();
      }
      return;
    }
    var lost = !active || active === document.body || dialog.contains(active);
    if (lost && opener && document.contains(opener) && shown(opener)) opener.focus();
  }

  function watch() {
    var observer = new MutationObserver(function (records) {
      records.forEach(function (r) { changed(r.target); });
    });
    Array.prototype.forEach.call(document.querySelectorAll(SELECTOR), function (d) {
      observer.observe(d, { attributes: true, attributeFilter: ['class'] });
    });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', watch);
  } else {
    watch();
  }
})();
