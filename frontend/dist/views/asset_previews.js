// Pictures for the asset library: image previews asked of the host and video frames taken in the
// page, each when its element comes near the viewport, a few at a time, the successful ones kept
// (oldest dropped first). Wired by the workbench; the asset panel attaches them to its cards.
(function () {
  'use strict';

  var PREVIEW_MARGIN = '300px';
  var PREVIEW_CACHE_MAX = 300;
  // Previews in flight at once: the host's call channel and the page stay responsive.
  var PREVIEW_PARALLEL = 8;
  var THUMB_PARALLEL = 2;

  var state = null;
  var call = window.VlHost.call;

  function cachedPreview(path) {
    return Object.prototype.hasOwnProperty.call(state.previewCache, path) ? state.previewCache[path] : '';
  }

  function remember(path, uri) {
    if (!Object.prototype.hasOwnProperty.call(state.previewCache, path)) state.previewOrder.push(path);
    state.previewCache[path] = uri;
    while (state.previewOrder.length > PREVIEW_CACHE_MAX) delete state.previewCache[state.previewOrder.shift()];
  }

  function forget(path) {
    delete state.previewCache[path];
    var i = state.previewOrder.indexOf(path);
    if (i >= 0) state.previewOrder.splice(i, 1);
    delete state.videoThumbs[path];
  }

  var previewQueue = [];
  var previewsRunning = 0;
  var stats = { previewCalls: 0, peakPreviews: 0 };

  function pumpPreviews() {
    while (previewsRunning < PREVIEW_PARALLEL && previewQueue.length) {
      var job = previewQueue.shift();
      if (!job.img.isConnected) continue;
      previewsRunning++;
      stats.previewCalls++;
      stats.peakPreviews = Math.max(stats.peakPreviews, previewsRunning);
      runPreview(job);
    }
  }

  function runPreview(job) {
    call('GetAssetPreview', [job.path]).then(function (uri) {
      return window.VlHost.imageSrc(uri);
    }, function () { return ''; }).then(function (uri) {
      previewsRunning--;
      if (uri) {
        remember(job.path, uri);
        job.img.src = uri;
      } else {
        noPreview(job.img, job.placeholder);
      }
      pumpPreviews();
    });
  }

  function noPreview(img, placeholder) {
    var holder = img.parentNode;
    if (!holder) return;
    holder.removeChild(img);
    if (placeholder) holder.insertBefore(document.createTextNode(placeholder), holder.firstChild);
  }

  var previewWatcher = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (!e.isIntersecting) return;
        var img = e.target;
        previewWatcher.unobserve(img);
        var job = img.__vlPreview;
        img.__vlPreview = null;
        if (!job) return;
        if (img.__vlVideo) queueThumb(job);
        else {
          previewQueue.push(job);
          pumpPreviews();
        }
      });
    }, { rootMargin: PREVIEW_MARGIN })
    : null;

  // A preview for any image element: at once from the cache, else when it comes near the viewport.
  // placeholder: the text its holder shows when there is no preview.
  function attachPreview(img, path, placeholder) {
    var uri = cachedPreview(path);
    if (uri) {
      img.src = uri;
      return;
    }
    var job = { img: img, path: path, placeholder: placeholder || '' };
    if (!previewWatcher) {
      previewQueue.push(job);
      pumpPreviews();
      return;
    }
    img.__vlPreview = job;
    previewWatcher.observe(img);
  }

  // The watcher holds its targets; a container's images are let go before the container is.
  function releaseWatched(container) {
    if (!previewWatcher || !container) return;
    var imgs = container.querySelectorAll('img');
    for (var i = 0; i < imgs.length; i++) {
      if (imgs[i].__vlPreview) {
        previewWatcher.unobserve(imgs[i]);
        imgs[i].__vlPreview = null;
      }
    }
  }

  // ---- video frame thumbnails ----

  var thumbQueue = [];
  var thumbsRunning = 0;

  function attachVideoThumb(img, path) {
    var cached = state.videoThumbs[path];
    if (cached) {
      img.src = cached;
      img.style.visibility = '';
      return;
    }
    // Invisible but laid out: an element that is not displayed never enters the viewport.
    img.style.visibility = 'hidden';
    img.__vlVideo = true;
    var job = { img: img, path: path };
    if (!previewWatcher) {
      queueThumb(job);
      return;
    }
    img.__vlPreview = job;
    previewWatcher.observe(img);
  }

  function queueThumb(job) {
    thumbQueue.push(job);
    pumpThumbs();
  }

  function pumpThumbs() {
    while (thumbsRunning < THUMB_PARALLEL && thumbQueue.length) {
      var job = thumbQueue.shift();
      if (!job.img.isConnected) continue;
      thumbsRunning++;
      makeThumb(job).then(function () {
        thumbsRunning--;
        pumpThumbs();
      });
    }
  }

  function makeThumb(job) {
    return call('GetAssetMediaURL', [job.path]).then(function (url) {
      if (typeof url !== 'string' || !url) return;
      return extractFrame(url).then(function (frame) {
        if (!frame || !job.img.isConnected) return;
        state.videoThumbs[job.path] = frame;
        job.img.src = frame;
        job.img.style.visibility = '';
      });
    }).catch(function () {});
  }

  function candidateTimes(duration) {
    var t = [0.001];
    if (duration > 0.5) {
      [0.1, 0.25, 0.5, 0.75].forEach(function (f) {
        var at = Math.round(duration * f * 1000) / 1000;
        if (at > 0.05 && at < duration - 0.05) t.push(at);
      });
    }
    if (duration > 1.5) t.push(1);
    return t.filter(function (x, i) { return t.indexOf(x) === i; }).sort(function (a, b) { return a - b; });
  }

  function isOneColour(ctx, w, h) {
    var data;
    try { data = ctx.getImageData(0, 0, w, h).data; } catch (err) { return false; }
    var sx = Math.max(1, w / 32), sy = Math.max(1, h / 32);
    var samples = [];
    for (var y = sy / 2; y < h; y += sy) {
      for (var x = sx / 2; x < w; x += sx) {
        var o = (Math.floor(y) * w + Math.floor(x)) * 4;
        samples.push([data[o], data[o + 1], data[o + 2]]);
      }
    }
    if (!samples.length) return false;
    var buckets = {}, count = 0, mean = [0, 0, 0];
    samples.forEach(function (s) {
      var key = (s[0] >> 4) + ',' + (s[1] >> 4) + ',' + (s[2] >> 4);
      if (!buckets[key]) { buckets[key] = 1; count++; }
      mean[0] += s[0]; mean[1] += s[1]; mean[2] += s[2];
    });
    if (count <= 2) return true;
    mean = mean.map(function (v) { return v / samples.length; });
    return samples.every(function (s) {
      return Math.abs(s[0] - mean[0]) + Math.abs(s[1] - mean[1]) + Math.abs(s[2] - mean[2]) <= 18;
    });
  }

  // One frame of a video as a JPEG data URL, skipping black or blank frames where it can.
  function extractFrame(url) {
    return new Promise(function (resolve) {
      var v = document.createElement('video');
      v.muted = true;
      v.playsInline = true;
      v.setAttribute('playsinline', '');
      v.preload = 'metadata';
      var done = false, plan = null, step = 0, tries = 0, last = '';
      var timers = [];
      function later(fn, ms) { timers.push(setTimeout(fn, ms)); }
      function grab() {
        try {
          var w = 320, h = Math.max(1, Math.round(320 * (v.videoHeight || 9) / (v.videoWidth || 16)));
          var c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          var ctx = c.getContext('2d');
          ctx.drawImage(v, 0, 0, w, h);
          return { uri: c.toDataURL('image/jpeg', 0.82), blank: isOneColour(ctx, w, h) };
        } catch (err) { return null; }
      }
      function finish(result) {
        if (done) return;
        done = true;
        timers.forEach(clearTimeout);
        try { v.pause(); } catch (err) { /* already stopped */ }
        v.removeAttribute('src');
        try { v.load(); } catch (err) { /* nothing to release */ }
        if (url.indexOf('blob:') === 0) URL.revokeObjectURL(url);
        resolve(result || '');
      }
      function current() {
        var f = grab();
        return last || (f && f.uri) || '';
      }
      function seek() { tries = 0; v.currentTime = plan[step]; }
      function start() {
        if (plan || done) return;
        if (!(v.duration > 0.1) || !isFinite(v.duration)) return;
        plan = candidateTimes(v.duration);
        seek();
      }
      v.addEventListener('loadedmetadata', start);
      v.addEventListener('durationchange', start);
      v.addEventListener('seeked', function () {
        if (done || !plan) return;
        if (Math.abs(v.currentTime - plan[step]) > 0.08 && tries < 5) {
          tries++;
          later(function () { v.currentTime = plan[step]; }, 250);
          return;
        }
        var f = grab();
        if (f) last = f.uri;
        if (f && f.blank && step + 1 < plan.length) {
          step++;
          seek();
          return;
        }
        finish(last);
      });
      v.addEventListener('error', function () { finish(''); });
      later(function () { finish(current()); }, 12000);
      later(function () { if (!plan) finish(current()); }, 1500);
      v.src = url;
    });
  }

  function init(st) {
    state = st;
    if (!state.videoThumbs) state.videoThumbs = {};
  }

  window.VlAssetPreviews = {
    init: init,
    attachPreview: attachPreview,
    attachVideoThumb: attachVideoThumb,
    releaseWatched: releaseWatched,
    forget: forget,
    stats: stats
  };
})();
