// A downloaded task's video as a picture at its row's right: a frame a second in (or the first
// that is not black), its length, play on click, and the way to its file. A file gone from disk
// says so and offers the download again. Frames come one file at a time, so that a long list does
// not decode every file at once: from the program where it makes posters (kept on disk by the
// file's path, size and time; a tenth of a second each), else from a video element here; the page
// keeps them by path for its life, and makes a file's frame again once it was gone and is back.
// Whether the file is still there is asked again when its row is drawn, at most every few seconds
// per file.
(function () {
  'use strict';

  var FRAME_AT_S = 1;
  var FRAME_WIDTH = 144;
  var FRAME_MS = 15000;
  var RECHECK_MS = 3000;
  // Below this mean brightness (0..255) a frame counts as black and a later one is tried.
  var BLACK_MEAN = 12;

  var el = window.VlDom.el;
  var call = window.VlHost.call;
  var W = window.VlTasks.WORDS;
  var frames = Object.create(null);   // path -> {src, duration} once made
  var missing = Object.create(null);  // path -> true while the file is not there
  var checked = Object.create(null);  // path -> when it was last asked about
  var pending = Object.create(null);  // path -> who waits, while queued or being made
  var queue = [];
  var busy = false;
  var caps = {};
  var log = function () {};
  var programPosters = false;

  function clock(seconds) {
    var s = Math.max(0, Math.round(Number(seconds) || 0));
    var m = Math.floor(s / 60);
    s -= m * 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  function meanBrightness(data) {
    var sum = 0;
    for (var i = 0; i < data.length; i += 16) sum += data[i] + data[i + 1] + data[i + 2];
    return sum / (3 * Math.max(1, Math.ceil(data.length / 16)));
  }

  // A frame of the video at `url` as a small JPEG data URI, with the video's length.
  function frameOf(url) {
    return new Promise(function (resolve, reject) {
      var v = document.createElement('video');
      var tries = 0;
      var timer = setTimeout(function () { finish(new Error('timeout')); }, FRAME_MS);
      function finish(err, value) {
        clearTimeout(timer);
        v.removeAttribute('src');
        try { v.load(); } catch (e) { /* nothing to release */ }
        if (err) reject(err); else resolve(value);
      }
      v.muted = true;
      v.preload = 'auto';
      v.playsInline = true;
      v.onerror = function () { finish(new Error('decode')); };
      v.onloadedmetadata = function () {
        v.currentTime = Math.min(FRAME_AT_S, (v.duration || 0) / 2);
      };
      v.onseeked = function () {
        try {
          var w = FRAME_WIDTH;
          var h = Math.max(1, Math.round(w * (v.videoHeight || 16) / (v.videoWidth || 9)));
          var c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          var g = c.getContext('2d');
          g.drawImage(v, 0, 0, w, h);
          var dark = meanBrightness(g.getImageData(0, 0, w, h).data) < BLACK_MEAN;
          if (dark && ++tries < 3 && v.currentTime + 1 < v.duration) {
            v.currentTime += 1;
            return;
          }
          finish(null, { src: c.toDataURL('image/jpeg', 0.8), duration: v.duration });
        } catch (e) {
          finish(e);
        }
      };
      v.src = url;
    });
  }

  function pump() {
    if (busy || !queue.length) return;
    busy = true;
    var job = queue.shift();
    checked[job.path] = Date.now();
    call('GetAssetMediaURL', [job.path]).then(function (url) {
      if (!url) {
        missing[job.path] = true;
        return;
      }
      // Gone and back (downloaded again): another file, another frame.
      if (missing[job.path]) delete frames[job.path];
      delete missing[job.path];
      if (frames[job.path]) return;
      var fromPage = function () {
        return frameOf(url).then(function (f) { frames[job.path] = f; }, function () {
          // Undecodable here: the row keeps a plain play button.
          frames[job.path] = { src: '', duration: 0 };
        });
      };
      if (!programPosters) return fromPage();
      return call('MakeResultPoster', [job.path]).then(function (r) {
        frames[job.path] = { src: r.poster, duration: r.durationMs / 1000 };
      }, fromPage);
    }, function () {}).then(function () {
      var waiting = pending[job.path] || [];
      delete pending[job.path];
      busy = false;
      waiting.forEach(function (done) { done(); });
      pump();
    });
  }

  // Asks whether the file at `path` is there and makes its frame if it has none yet; `done`
  // runs when that is known. The gallery's first cards go before the rest (`first`).
  function want(path, done, first) {
    if (pending[path]) {
      pending[path].push(done);
      return;
    }
    pending[path] = [done];
    if (first) queue.unshift({ path: path });
    else queue.push({ path: path });
    pump();
  }

  // The frame of the video at `path` ({src, duration}; src empty when it cannot be decoded
  // here), or null when the file is gone.
  function frame(path, first) {
    return new Promise(function (resolve) {
      function answer() { resolve(missing[path] ? null : frames[path] || null); }
      if (frames[path] && checked[path] && Date.now() - checked[path] <= RECHECK_MS) return answer();
      want(path, answer, first);
    });
  }

  function build(r) {
    var box = el('div', 'task-poster');
    var play = el('button', 'task-poster-play');
    play.type = 'button';
    play.setAttribute('data-act', 'play');
    // Named by a hidden text before the visible length, so the name holds what is seen.
    play.appendChild(el('span', 'sr-only', '播放任务 #' + r.id + ' 的视频'));
    var img = el('img');
    img.alt = '';
    var badge = el('span', 'task-poster-badge');
    play.appendChild(img);
    play.appendChild(badge);
    var gone = el('div', 'task-poster-gone', '文件已不存在');
    var again = el('button', 'btn btn-sm', '重新下载');
    again.type = 'button';
    again.setAttribute('data-act', 'download');
    gone.appendChild(again);
    var folder = el('button', 'btn btn-sm task-poster-folder', caps.revealFile ? '打开所在文件夹' : '下载到本机');
    folder.type = 'button';
    folder.setAttribute('data-act', 'reveal');
    box.appendChild(play);
    box.appendChild(gone);
    box.appendChild(folder);
    r.el.appendChild(box);
    r.poster = { box: box, play: play, img: img, badge: badge, gone: gone, folder: folder, path: '' };
  }

  function paint(r, path) {
    var p = r.poster;
    var f = frames[path];
    var isGone = !!missing[path];
    p.play.hidden = isGone;
    p.folder.hidden = isGone;
    p.gone.hidden = !isGone;
    p.box.classList.toggle('loading', !f && !isGone);
    if (f && f.src && p.img.getAttribute('src') !== f.src) p.img.src = f.src;
    var badge = f && f.duration ? clock(f.duration) : '';
    if (p.badge.textContent !== badge) p.badge.textContent = badge;
    p.badge.hidden = !badge;
  }

  // Draws the poster of `task` into row `r`, or takes it away when the task has no video on disk.
  function update(r, task) {
    var path = task.status === W.DOWNLOADED && caps.diskDownload ? String(task.video_path || '') : '';
    if (!path) {
      if (r.poster) r.poster.box.hidden = true;
      return;
    }
    if (!r.poster) build(r);
    r.poster.box.hidden = false;
    r.poster.path = path;
    if (!checked[path] || Date.now() - checked[path] > RECHECK_MS) {
      want(path, function () { if (r.poster.path === path) paint(r, path); });
    }
    paint(r, path);
  }

  // The row's "play" and "reveal" buttons; false for any other action.
  function act(r, action) {
    return open(r.poster && r.poster.path, action, function () { paint(r, r.poster.path); });
  }

  // Plays the file at `path` or shows where it is; `gone` runs when it is not there any more.
  function open(path, action, gone) {
    if (!path || (action !== 'play' && action !== 'reveal')) return false;
    if (action === 'reveal' && caps.revealFile) {
      call('RevealFile', [path]).catch(function (err) {
        var text = String(err && err.message || err);
        if (text === '文件已不存在') {
          missing[path] = true;
          if (gone) gone();
        }
        log('打开所在文件夹失败: ' + text);
      });
      return true;
    }
    call('GetAssetMediaURL', [path]).then(function (url) {
      if (!url) {
        missing[path] = true;
        if (gone) gone();
        return;
      }
      if (action === 'play') {
        if (typeof window.openMediaPlayer === 'function') {
          window.openMediaPlayer({ path: path, name: path.split(/[\\/]/).pop(), type: 'video' }, { autoplay: true });
        } else {
          log('播放器加载失败，请刷新后重试');
        }
        return;
      }
      var a = el('a');
      a.href = url;
      a.download = path.split(/[\\/]/).pop();
      a.hidden = true;
      document.body.appendChild(a);
      a.click();
      a.remove();
    });
    return true;
  }

  function init(hostCaps, logLine, program) {
    caps = hostCaps || {};
    if (typeof logLine === 'function') log = logLine;
    programPosters = !!program;
  }

  window.VlResultPoster = { init: init, update: update, act: act, frame: frame, open: open, clock: clock };
})();
