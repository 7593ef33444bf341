// A scrolling list that holds only the rows near the view. Each row sits at its own place in a
// canvas as tall as the whole list, from the heights of the rows measured once they were shown
// (estimated before), so thousands of items cost what the few in view cost. A row is built once
// per item key while it stays in the window and drawn again only when its item is another object.
//
//   VlRowWindow.create(scroller, {
//     rows,            // key → row ({ el, item }); the window fills and empties it
//     build(item),     // a new row for the item
//     draw(row, item), // the row shows the item
//     drop(row),       // the row is leaving the DOM
//     held(row),       // true: the row stays while its item is listed (the focus is in it)
//     empty,           // the element shown when there is nothing to list
//     label,           // the list's accessible name
//   })
(function () {
  'use strict';

  var GAP = 8;          // between rows, and around them
  var ESTIMATE = 118;   // a row's height until it is measured
  var MARGIN = 800;     // rows this far above and below the view are built too

  function create(scroller, o) {
    var items = [];
    var place = {};       // key → index in items
    var tops = [GAP];     // tops[i]: where row i begins; tops[items.length]: the canvas's end
    var heights = {};     // key → the row's measured height
    var pending = false;
    var canvas = document.createElement('div');
    canvas.className = 'row-canvas';
    canvas.setAttribute('role', 'list');
    if (o.label) canvas.setAttribute('aria-label', o.label);
    scroller.textContent = '';
    scroller.appendChild(canvas);

    function key(item) { return String(item.id); }

    function heightOf(k) { return heights[k] === undefined ? ESTIMATE : heights[k]; }

    function relayout(from) {
      var n = items.length;
      tops.length = n + 1;
      tops[0] = GAP;
      for (var i = from || 0; i < n; i++) tops[i + 1] = tops[i] + heightOf(key(items[i])) + GAP;
      var height = (n ? tops[n] : GAP) + 'px';
      if (canvas.style.height !== height) canvas.style.height = height;
    }

    // The first row whose bottom is below y.
    function rowAt(y) {
      var lo = 0, hi = items.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (tops[mid + 1] - GAP <= y) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    }

    function dropRow(k) {
      var r = o.rows[k];
      o.drop(r);
      if (r.el.parentNode) r.el.parentNode.removeChild(r.el);
      delete o.rows[k];
    }

    function showEmpty(on) {
      if (on && o.empty.parentNode !== scroller) scroller.appendChild(o.empty);
      if (!on && o.empty.parentNode) o.empty.parentNode.removeChild(o.empty);
    }

    function placeRow(r, k, n) {
      var y = tops[k] + 'px';
      if (r.top !== y) {
        r.top = y;
        r.el.style.top = y;
      }
      var pos = String(k + 1);
      if (r.pos !== pos) {
        r.pos = pos;
        r.el.setAttribute('aria-posinset', pos);
      }
      if (r.size !== n) {
        r.size = n;
        r.el.setAttribute('aria-setsize', String(n));
      }
    }

    // Builds and places the rows in view; measures them, and while a measured height moves what
    // is in view, holds the first row in view where it was and places again.
    function paint() {
      pending = false;
      for (var pass = 0; pass < 3; pass++) {
        var top = scroller.scrollTop;
        var from = rowAt(top - MARGIN);
        var to = Math.min(items.length, rowAt(top + scroller.clientHeight + MARGIN) + 1);
        var wanted = {};
        for (var i = from; i < to; i++) wanted[key(items[i])] = i;
        Object.keys(o.rows).forEach(function (k) {
          if (wanted[k] !== undefined) return;
          if (place[k] !== undefined && o.held(o.rows[k])) wanted[k] = place[k];
          else dropRow(k);
        });
        var shown = Object.keys(wanted).map(function (k) {
          var item = items[wanted[k]];
          var r = o.rows[k];
          if (!r) r = o.rows[k] = o.build(item);
          if (r.item !== item) {
            r.item = item;
            o.draw(r, item);
          }
          placeRow(r, wanted[k], items.length);
          return { k: wanted[k], r: r };
        });
        shown.sort(function (a, b) { return a.k - b.k; });
        // In list order, so the keyboard walks the rows as they stand.
        for (var d = 0; d < shown.length; d++) {
          if (canvas.children[d] !== shown[d].r.el) canvas.insertBefore(shown[d].r.el, canvas.children[d] || null);
        }
        showEmpty(!items.length);

        var first = -1;
        shown.forEach(function (s) {
          var k = key(s.r.item);
          var h = s.r.el.offsetHeight;
          if (h && heights[k] !== h) {
            heights[k] = h;
            if (first < 0 || s.k < first) first = s.k;
          }
        });
        if (first < 0) return;
        var anchor = rowAt(top);
        var offset = anchor < items.length ? top - tops[anchor] : 0;
        relayout(first);
        if (anchor < items.length && first < anchor) scroller.scrollTop = tops[anchor] + offset;
      }
    }

    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(paint);
    }

    scroller.addEventListener('scroll', schedule, { passive: true });
    // A row that takes the focus is brought into view by the browser; the rows around it follow.
    scroller.addEventListener('focusin', schedule);
    if (typeof ResizeObserver === 'function') new ResizeObserver(schedule).observe(scroller);

    return {
      // The items to list, in order; every row is drawn again.
      show: function (list) {
        items = list;
        place = {};
        for (var i = 0; i < items.length; i++) place[key(items[i])] = i;
        relayout(0);
        Object.keys(o.rows).forEach(function (k) { o.rows[k].item = null; });
        paint();
      },
      has: function (id) { return place[String(id)] !== undefined; },
      // Scrolls the item into the middle of the view: its row, or null when it is not listed.
      reveal: function (id) {
        var k = place[String(id)];
        if (k === undefined) return null;
        var h = heightOf(String(id));
        scroller.scrollTop = Math.max(0, tops[k] - Math.max(0, (scroller.clientHeight - h) / 2));
        paint();
        return o.rows[String(id)] || null;
      },
    };
  }

  window.VlRowWindow = { create: create };
})();
