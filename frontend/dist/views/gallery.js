// The "成片" view: every downloaded video as a card (poster, prompt, model, ratio, length, date),
// newest first, narrowed by prompt words and model. A card plays its video, copies its prompt, or
// makes a new draft with the same prompt, references and options ("再来一条"). It follows
// "tasks:changed" like the task list, but only redraws while it is on screen.
//
// Posters: the program lists the files with the posters it has kept (so a second opening paints
// them all at once) and makes the missing ones for the cards on screen, four at a time, while the
// page stays free; where it cannot, the page's own poster maker (a video element) takes over.
(function () {
  'use strict';

  var G = window.VlGallery;
  var W = window.VlTasks.WORDS;
  var el = window.VlDom.el;
  var call = window.VlHost.call;
  var $ = function (id) { return document.getElementById(id); };

  var hooks = null;
  var tasks = [];
  var filter = { text: '', model: '' };
  var cards = [];
  var stale = true;
  var watcher = null;
  var shownKey = null;
  var reloadTimer = null;
  var RELOAD_DELAY_MS = 600;
  var MAKING_AT_ONCE = 4;
  var files = Object.create(null);  // task id -> what the program said of its file
  var making = 0;
  var toMake = [];

  function onScreen() { return window.__appView === 'gallery'; }

  function label(model) { return hooks.modelLabel(model) || model || '-'; }

  function paintPoster(card, f) {
    card.posterBox.classList.remove('loading');
    if (!f) {
      card.posterBox.classList.add('gone');
      card.badge.textContent = '文件已不存在';
      card.badge.hidden = false;
      return;
    }
    card.posterBox.classList.remove('gone');
    if (f.src) card.img.src = f.src;
    var clock = f.duration ? hooks.poster.clock(f.duration) : '';
    card.badge.textContent = clock;
    card.badge.hidden = !clock;
  }

  function fromPage(card) {
    hooks.poster.frame(card.task.video_path, true).then(function (f) { paintPoster(card, f); });
  }

  function pumpMaking() {
    while (making < MAKING_AT_ONCE && toMake.length) {
      var card = toMake.shift();
      if (cards.indexOf(card) < 0) continue;
      making++;
      call('MakeResultPoster', [card.task.video_path]).then(function (c, r) {
        var file = files[c.task.id];
        if (file) {
          file.poster = r.poster;
          file.durationMs = r.durationMs;
        }
        paintPoster(c, { src: r.poster, duration: r.durationMs / 1000 });
      }.bind(null, card), fromPage.bind(null, card)).then(function () {
        making--;
        pumpMaking();
      });
    }
  }

  function loadPoster(card) {
    var file = files[card.task.id];
    if (!file || !hooks.programPosters) return fromPage(card);
    if (!file.exists) return paintPoster(card, null);
    if (file.poster) return paintPoster(card, { src: file.poster, duration: file.durationMs / 1000 });
    toMake.push(card);
    pumpMaking();
  }

  function dateText(ms) {
    if (!(ms > 0)) return '';
    var d = new Date(ms);
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function watch(card) {
    if (!watcher && typeof IntersectionObserver === 'function') {
      watcher = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting) return;
          watcher.unobserve(e.target);
          if (e.target.__vlCard) loadPoster(e.target.__vlCard);
        });
      }, { rootMargin: '200px' });
    }
    if (watcher) watcher.observe(card.el);
    else loadPoster(card);
  }

  function buildCard(task, index) {
    var c = { task: task };
    c.el = el('article', 'gallery-card');
    c.el.setAttribute('role', 'listitem');
    c.el.__vlCard = c;
    var known = files[task.id];
    c.play = el('button', 'gallery-poster' + (known && known.poster ? '' : ' loading'));
    c.play.type = 'button';
    c.play.setAttribute('data-act', 'play');
    c.play.setAttribute('data-index', String(index));
    // Named by a hidden text before the visible length, so the name holds what is seen.
    c.play.appendChild(el('span', 'sr-only', '播放 #' + task.id + '：' + (task.prompt || '')));
    c.posterBox = c.play;
    c.img = el('img');
    c.img.alt = '';
    c.badge = el('span', 'gallery-badge');
    c.badge.hidden = true;
    c.play.appendChild(c.img);
    c.play.appendChild(c.badge);
    // A kept poster is part of the card from its first paint.
    if (known && known.poster) paintPoster(c, { src: known.poster, duration: known.durationMs / 1000 });
    var body = el('div', 'gallery-body');
    var prompt = el('p', 'gallery-prompt', task.prompt || '');
    prompt.title = task.prompt || '';
    body.appendChild(prompt);
    body.appendChild(el('p', 'gallery-meta muted',
      '#' + task.id + '\u3000' + label(task.model) + '\u3000' + (task.aspect_ratio || '-') + '\u3000' +
      (task.duration ? task.duration + '秒' : '-')));
    var file = files[task.id];
    var when = dateText(file && file.modifiedMs);
    if (when) body.appendChild(el('p', 'gallery-meta muted', when));
    var actions = el('div', 'gallery-actions');
    [['复制提示词', 'copy'], ['再来一条', 'again']].forEach(function (a) {
      var b = el('button', 'btn btn-sm', a[0]);
      b.type = 'button';
      b.setAttribute('data-act', a[1]);
      b.setAttribute('data-index', String(index));
      actions.appendChild(b);
    });
    body.appendChild(actions);
    c.el.appendChild(c.play);
    c.el.appendChild(body);
    return c;
  }

  function renderModels() {
    var sel = $('galleryModel');
    var want = [''].concat(G.modelsOf(tasks, W.DOWNLOADED));
    var have = Array.prototype.map.call(sel.options, function (o) { return o.value; });
    if (have.join('\n') === want.join('\n')) return;
    var keep = sel.value;
    sel.textContent = '';
    want.forEach(function (m) {
      var o = el('option', '', m ? label(m) : '全部');
      o.value = m;
      sel.appendChild(o);
    });
    sel.value = want.indexOf(keep) >= 0 ? keep : '';
    filter.model = sel.value;
  }

  function render() {
    stale = false;
    renderModels();
    var shown = G.results(tasks, filter, W.DOWNLOADED);
    // A change elsewhere in the list (a draft typed, a download's progress) leaves the cards be.
    var key = shown.map(function (t) {
      var f = files[t.id] || {};
      return [t.id, t.video_path, t.prompt, f.exists, f.modifiedMs].join('\u0000');
    }).join('\u0001');
    if (key !== shownKey) {
      shownKey = key;
      if (watcher) watcher.disconnect();
      cards = shown.map(buildCard);
      var grid = $('galleryGrid');
      var frag = document.createDocumentFragment();
      cards.forEach(function (c) { frag.appendChild(c.el); });
      grid.textContent = '';
      grid.appendChild(frag);
      cards.forEach(watch);
    }
    var all = G.results(tasks, {}, W.DOWNLOADED).length;
    $('galleryCount').textContent = all ? (shown.length === all ? '共 ' + all + ' 条' : '筛选后 ' + shown.length + ' 条 / 共 ' + all + ' 条') : '';
    $('galleryEmpty').hidden = all > 0;
  }

  function reload() {
    var listed = hooks.programPosters ? call('ListResults').then(null, function () { return []; }) : Promise.resolve([]);
    return Promise.all([call('GetTasks'), listed]).then(function (got) {
      tasks = Array.isArray(got[0]) ? got[0] : [];
      files = Object.create(null);
      (Array.isArray(got[1]) ? got[1] : []).forEach(function (f) { if (f) files[f.id] = f; });
      render();
    }, function () {});
  }

  function columns() {
    if (cards.length < 2) return 1;
    var top = cards[0].el.offsetTop;
    var n = 0;
    while (n < cards.length && cards[n].el.offsetTop === top) n++;
    return Math.max(1, n);
  }

  function onClick(ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('button[data-act]') : null;
    var card = b ? cards[Number(b.getAttribute('data-index'))] : null;
    if (!card) return;
    var t = card.task;
    var act = b.getAttribute('data-act');
    if (act === 'play') {
      hooks.poster.open(t.video_path, 'play', function () { paintPoster(card, null); });
    } else if (act === 'copy') {
      var done = function () { hooks.log('已复制任务 #' + t.id + ' 的提示词'); };
      var clip = navigator.clipboard;
      if (clip && clip.writeText) clip.writeText(t.prompt || '').then(done, function () { hooks.log('复制失败：浏览器不允许写入剪贴板'); });
      else hooks.log('复制失败：浏览器不允许写入剪贴板');
    } else if (act === 'again') {
      call('CreateTask', [G.againRequest(t)]).then(function (id) {
        hooks.log('已按任务 #' + t.id + ' 再来一条：任务 #' + id + ' (待提交)');
        hooks.reloadTasks();
      }, function (err) { hooks.log('再来一条失败: ' + String(err && err.message || err)); });
    }
  }

  function onKey(ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('.gallery-poster') : null;
    if (!b) return;
    var next = G.moveFocus(Number(b.getAttribute('data-index')), ev.key, cards.length, columns());
    if (next < 0) return;
    ev.preventDefault();
    cards[next].play.focus();
  }

  function init(caps, h) {
    hooks = h;
    if (!caps.diskDownload) return;
    $('navGallery').hidden = false;
    $('galleryGrid').addEventListener('click', onClick);
    $('galleryGrid').addEventListener('keydown', onKey);
    $('galleryText').addEventListener('input', function () {
      filter.text = $('galleryText').value;
      render();
    });
    $('galleryModel').addEventListener('change', function () {
      filter.model = $('galleryModel').value;
      render();
    });
    var on = window.host && window.host.on;
    if (typeof on === 'function') {
      on('tasks:changed', function () {
        if (!onScreen()) {
          stale = true;
          return;
        }
        clearTimeout(reloadTimer);
        reloadTimer = setTimeout(reload, RELOAD_DELAY_MS);
      });
    }
    window.addEventListener('app:view', function (ev) {
      if (ev.detail && ev.detail.view === 'gallery' && stale) reload();
    });
    if (onScreen()) reload();
  }

  window.VlGalleryView = { init: init };
})();
