// The prompt box's references to the asset library: names in the prompt matched into the
// composer's slots (automatic matching), and the "@" menu that inserts a name. The workbench wires
// it: `hooks.slotsChanged()` after slots were filled, `hooks.promptChanged()` after the prompt's
// text was changed here.
(function () {
  'use strict';

  var A = window.VlAssets;
  var DEBOUNCE_MS = 400;
  var BADGE = { image: '图', video: '视', audio: '音' };

  var $ = function (id) { return document.getElementById(id); };
  var state = null;
  var hooks = null;

  function assetDirSet() { return !!String(state.settings.assetDir || '').trim(); }

  // The matching index of the asset list, built again whenever the list is another one.
  var index = null;
  var indexed = null;
  function indexOf(list) {
    if (indexed !== list) {
      index = A.buildIndex(list);
      indexed = list;
    }
    return index;
  }

  // ---- automatic matching ----

  var matchTimer = null;

  function scheduleMatch() {
    clearTimeout(matchTimer);
    matchTimer = setTimeout(runMatch, DEBOUNCE_MS);
  }

  function runMatch() {
    var box = $('promptInput');
    if (!state.settings.autoMatch || !assetDirSet() || !state.assets.length || !box.value.trim()) return;
    try {
      var m = A.matchPrompt(box.value, state.assets, indexOf(state.assets));
      if (m.prompt !== box.value) {
        var caretAtEnd = box.selectionStart === box.value.length;
        box.value = m.prompt;
        if (caretAtEnd) box.selectionStart = box.selectionEnd = box.value.length;
        if (hooks.promptChanged) hooks.promptChanged();
      }
      var r = A.fillSlots(state.draft, state.slotAuto, m);
      ['images', 'videos', 'audios'].forEach(function (k) {
        state.draft[k] = r.draft[k];
        state.slotAuto[k] = r.auto[k];
      });
      hooks.slotsChanged();
    } catch (err) { /* the composer stays as it was */ }
  }

  // ---- the "@" menu ----

  var menu = { open: false, items: [], active: 0, start: 0 };

  function menuEl() { return $('mentionMenu'); }

  function closeMenu() {
    if (!menu.open) return;
    menu.open = false;
    var el = menuEl();
    el.hidden = true;
    el.textContent = '';
    $('promptInput').setAttribute('aria-expanded', 'false');
  }

  function updateMenu() {
    var box = $('promptInput');
    if (!assetDirSet() || !state.assets.length || document.activeElement !== box) {
      closeMenu();
      return;
    }
    var q = A.mentionQuery(box.value.slice(0, box.selectionStart));
    if (!q) {
      closeMenu();
      return;
    }
    var items = A.mentionEntries(state.assets, q.query);
    if (!A.mentionOpens(items, q.query)) {
      closeMenu();
      return;
    }
    menu.items = items;
    menu.start = q.start;
    menu.active = 0;
    menu.open = true;
    var el = menuEl();
    var r = box.getBoundingClientRect();
    el.style.left = r.left + 'px';
    el.style.top = (r.bottom + 4) + 'px';
    el.style.width = Math.min(r.width, 420) + 'px';
    el.textContent = '';
    items.forEach(function (a, i) {
      var row = document.createElement('div');
      row.className = 'mention-item';
      row.id = 'mention-' + i;
      row.setAttribute('role', 'option');
      var b = document.createElement('span');
      b.className = 'mention-badge mention-' + (a.type || 'x');
      b.textContent = BADGE[a.type] || '?';
      var n = document.createElement('span');
      n.className = 'mention-name';
      n.textContent = a.name;
      row.appendChild(b);
      row.appendChild(n);
      row.addEventListener('mousedown', function (ev) {
        ev.preventDefault();
        take(i);
      });
      el.appendChild(row);
    });
    el.hidden = false;
    box.setAttribute('aria-expanded', 'true');
    markActive();
  }

  function markActive() {
    var rows = menuEl().children;
    for (var i = 0; i < rows.length; i++) {
      rows[i].classList.toggle('active', i === menu.active);
      rows[i].setAttribute('aria-selected', i === menu.active ? 'true' : 'false');
    }
    var cur = rows[menu.active];
    if (cur) {
      // The menu scrolls itself, never the page: a page scroll closes it (below).
      var el = menuEl();
      if (cur.offsetTop < el.scrollTop) el.scrollTop = cur.offsetTop;
      else if (cur.offsetTop + cur.offsetHeight > el.scrollTop + el.clientHeight) {
        el.scrollTop = cur.offsetTop + cur.offsetHeight - el.clientHeight;
      }
      $('promptInput').setAttribute('aria-activedescendant', cur.id);
    }
  }

  function take(i) {
    var a = menu.items[i];
    var box = $('promptInput');
    closeMenu();
    if (!a) return;
    var caret = box.selectionStart;
    var after = box.value.slice(caret);
    var insert = '@' + a.name + (A.needsSpace(after[0]) ? ' ' : '');
    box.value = box.value.slice(0, menu.start) + insert + after;
    var at = menu.start + insert.length;
    box.focus();
    box.setSelectionRange(at, at);
    scheduleMatch();
    if (hooks.promptChanged) hooks.promptChanged();
  }

  function onMenuKey(ev) {
    if (!menu.open) return;
    var n = menu.items.length;
    if (ev.key === 'ArrowDown') menu.active = (menu.active + 1) % n;
    else if (ev.key === 'ArrowUp') menu.active = (menu.active - 1 + n) % n;
    else if (ev.key === 'Enter' || ev.key === 'Tab') {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      take(menu.active);
      return;
    } else if (ev.key === 'Escape') closeMenu();
    else return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    markActive();
  }

  // ---- wiring ----

  function init(st, h) {
    state = st;
    hooks = h;
    var box = $('promptInput');
    box.setAttribute('aria-autocomplete', 'list');
    box.setAttribute('aria-controls', 'mentionMenu');
    box.addEventListener('keydown', onMenuKey, true);
    box.addEventListener('input', function (ev) {
      if (!(ev.detail && ev.detail.loaded)) scheduleMatch();
      updateMenu();
    });
    box.addEventListener('keyup', function (ev) {
      if (['ArrowDown', 'ArrowUp', 'Enter', 'Tab', 'Escape'].indexOf(ev.key) >= 0 && menu.open) return;
      if (ev.key === 'Escape') return;
      updateMenu();
    });
    box.addEventListener('click', updateMenu);
    box.addEventListener('blur', closeMenu);
    // Scrolling elsewhere moves the text away from the menu; the menu's own scrolling does not.
    window.addEventListener('scroll', function (ev) {
      var el = menuEl();
      if (el && ev.target && ev.target.nodeType === 1 && el.contains(ev.target)) return;
      closeMenu();
    }, true);
    window.addEventListener('resize', closeMenu);
  }

  window.VlAssetMention = { init: init, scheduleMatch: scheduleMatch };
})();
