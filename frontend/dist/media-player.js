// The media player dialog: a video or audio asset streamed from the host's URL, under the small
// player widget of ./vendor/, which is loaded the first time something plays.
(function () {
  'use strict';

  var TYPES = {
    mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime', ogv: 'video/ogg',
    mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', m4a: 'audio/mp4', aac: 'audio/aac', flac: 'audio/flac'
  };
  var $ = function (id) { return document.getElementById(id); };
  var widgetLoad = null;
  var current = null;

  function log(text) { if (window.logLine) window.logLine(text); }

  function mediaType(asset) {
    var m = /\.([^./\\]+)$/.exec(String(asset.name || asset.path || ''));
    var t = m && TYPES[m[1].toLowerCase()];
    return t || (asset.type === 'audio' ? 'audio/mpeg' : 'video/mp4');
  }

  function audioPoster() {
    var svg = '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="320" viewBox="0 0 640 320">' +
      '<rect width="640" height="320" fill="#101820"/>' +
      '<path fill="#5aa9ff" d="M300 90 L372 74 L372 188 A22 18 0 1 1 356 171 L356 110 L316 119 L316 204 A22 18 0 1 1 300 187 Z"/>' +
      '<text x="320" y="280" text-anchor="middle" font-family="sans-serif" font-size="22" fill="#7f8c9b">音频素材</text></svg>';
    return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
  }

  function version() {
    return '?v=' + encodeURIComponent(window.__UI_VERSION__ || window.__VL_BUILD__ || '');
  }

  // Relative to the page, so the root, /studio and a pack folder all find it.
  function loadWidget() {
    if (typeof window.VlPlayer === 'function') return Promise.resolve();
    if (widgetLoad) return widgetLoad;
    var base = new URL('./vendor/', document.baseURI).href;
    widgetLoad = new Promise(function (resolve, reject) {
      if (!document.querySelector('link[data-vl-player]')) {
        var css = document.createElement('link');
        css.rel = 'stylesheet';
        css.href = base + 'vl-player.css' + version();
        css.setAttribute('data-vl-player', '');
        document.head.appendChild(css);
      }
      var s = document.createElement('script');
      s.src = base + 'vl-player.js' + version();
      s.onload = function () {
        if (typeof window.VlPlayer === 'function') resolve();
        else reject(new Error('播放器脚本无效'));
      };
      s.onerror = function () {
        s.remove();
        reject(new Error('无法加载 ' + s.src.split('?')[0]));
      };
      document.head.appendChild(s);
    }).catch(function (err) {
      widgetLoad = null;
      throw err;
    });
    return widgetLoad;
  }

  function release(url) {
    if (typeof url === 'string' && url.indexOf('blob:') === 0) URL.revokeObjectURL(url);
  }

  function closeMediaPlayer() {
    var c = current;
    current = null;
    // An opening still waiting for its URL or the widget has no element yet; it sees it was replaced.
    if (c && c.video) {
      if (c.widget) {
        try { c.widget.destroy(); } catch (err) { /* already gone */ }
      }
      try { c.video.pause(); } catch (err) { /* not playing */ }
      c.video.removeAttribute('src');
      while (c.video.firstChild) c.video.removeChild(c.video.firstChild);
      try { c.video.load(); } catch (err) { /* nothing to release */ }
      release(c.url);
    }
    $('mediaPlayerHost').textContent = '';
    var modal = $('mediaPlayerModal');
    modal.classList.add('hidden');
    modal.classList.remove('is-audio');
    $('mediaPlayerMeta').textContent = '';
  }

  // `opts.autoplay`: the user asked to watch (a finished task's poster), not to look the file over.
  function openMediaPlayer(asset, opts) {
    if (!asset || (asset.type !== 'video' && asset.type !== 'audio')) {
      log('该素材类型不支持播放');
      return Promise.resolve();
    }
    closeMediaPlayer();
    var app = window.host && window.host.app;
    if (!app || typeof app.GetAssetMediaURL !== 'function') {
      log('客户端版本过旧，请升级后再播放素材');
      return Promise.resolve();
    }
    var mine = {};
    current = mine;
    return Promise.resolve().then(function () { return app.GetAssetMediaURL(asset.path); }).then(function (url) {
      if (typeof url !== 'string' || !url) throw new Error('empty');
      return url;
    }).then(function (url) {
      return loadWidget().then(function () {
        if (current !== mine) {
          release(url);
          return;
        }
        show(asset, url, mine);
        // Refused without a recent click (or by the browser's media rules): the play button stays.
        if (opts && opts.autoplay) mine.video.play().catch(function () {});
      }, function (err) {
        if (current === mine) current = null;
        log('播放器加载失败：' + (err && err.message ? err.message : String(err)));
        release(url);
      });
    }, function () {
      if (current === mine) current = null;
      log('读取音视频失败：刷新后素材需重新选择，或文件已被移动');
    });
  }

  function show(asset, url, mine) {
    var audio = asset.type === 'audio';
    var modal = $('mediaPlayerModal');
    modal.classList.toggle('is-audio', audio);
    $('mediaPlayerTitle').textContent = (audio ? '音频播放 · ' : '视频播放 · ') + asset.name;
    var meta = $('mediaPlayerMeta');
    meta.textContent = audio ? '音频' : '视频';
    var video = document.createElement('video');
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.preload = 'metadata';
    if (audio) video.poster = audioPoster();
    var source = document.createElement('source');
    source.src = url;
    source.type = mediaType(asset);
    video.appendChild(source);
    var unsupported = function () { meta.textContent = '无法播放该格式（编码不受支持，可下载后用本地播放器打开）'; };
    video.addEventListener('error', unsupported);
    source.addEventListener('error', unsupported);
    $('mediaPlayerHost').appendChild(video);
    mine.video = video;
    mine.url = url;
    modal.classList.remove('hidden');
    try {
      mine.widget = new window.VlPlayer(video, {
        fullWidth: true,
        iconUrl: new URL('./vendor/', document.baseURI).href,
        controls: { time: true, mute: true, volume: true, fullscreen: true, captions: false, settings: false },
        labels: { play: '(播放:暂停)', mute: '(静音:取消静音)', fullscreen: '(进入:退出) 全屏' }
      });
    } catch (err) {
      meta.textContent = '播放器初始化失败';
      log('播放器初始化失败：' + (err && err.message ? err.message : String(err)));
    }
    var focusable = modal.querySelector('.vlp') || $('mediaPlayerClose');
    focusable.focus();
  }

  function init() {
    var close = $('mediaPlayerClose');
    if (!close || close.__vlWired) return;
    close.__vlWired = true;
    close.textContent = '关闭';
    close.addEventListener('click', closeMediaPlayer);
    var modal = $('mediaPlayerModal');
    modal.addEventListener('click', function (ev) { if (ev.target === modal) closeMediaPlayer(); });
    modal.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') closeMediaPlayer(); });
    $('mediaPlayerTitle').textContent = '素材播放';
  }

  init();
  window.openMediaPlayer = openMediaPlayer;
  window.closeMediaPlayer = closeMediaPlayer;
})();
