// A small HTML5 media player over an existing video element: play/pause, time, seek bar, mute,
// volume and full screen, with the labels given by its caller. No markup from outside enters it.
(function () {
  'use strict';

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function clock(s) {
    if (!isFinite(s) || s < 0) s = 0;
    var m = Math.floor(s / 60), r = Math.floor(s % 60);
    var h = Math.floor(m / 60);
    var mm = h ? String(m % 60).padStart(2, '0') : String(m);
    return (h ? h + ':' : '') + mm + ':' + String(r).padStart(2, '0');
  }

  // "(播放:暂停)" → ['播放', '暂停']; "(进入:退出) 全屏" → ['进入 全屏', '退出 全屏'].
  function pair(label, a, b) {
    var m = /^\(([^:]*):([^)]*)\)\s*(.*)$/.exec(label || '');
    if (!m) return [a, b];
    var tail = m[3] ? ' ' + m[3] : '';
    return [m[1] + tail, m[2] + tail];
  }

  function VlPlayer(video, options) {
    var o = options || {};
    var labels = o.labels || {};
    var controls = o.controls || {};
    this.video = video;
    var wrap = el('div', 'vlp');
    if (o.fullWidth) wrap.classList.add('vlp-full');
    video.parentNode.insertBefore(wrap, video);
    wrap.appendChild(video);
    video.controls = false;
    var bar = el('div', 'vlp-bar');
    var play = el('button', 'vlp-btn vlp-play', '▶');
    var playWords = pair(labels.play, '播放', '暂停');
    play.type = 'button';
    var seek = el('input', 'vlp-seek');
    seek.type = 'range';
    seek.min = '0';
    seek.max = '1000';
    seek.value = '0';
    seek.setAttribute('aria-label', '进度');
    var time = el('span', 'vlp-time', '0:00 / 0:00');
    var mute = el('button', 'vlp-btn vlp-mute', '🔊');
    var muteWords = pair(labels.mute, '静音', '取消静音');
    mute.type = 'button';
    var vol = el('input', 'vlp-volume');
    vol.type = 'range';
    vol.min = '0';
    vol.max = '1';
    vol.step = '0.05';
    vol.value = String(video.volume);
    vol.setAttribute('aria-label', '音量');
    var full = el('button', 'vlp-btn vlp-full', '全屏');
    var fullWords = pair(labels.fullscreen, '进入全屏', '退出全屏');
    full.type = 'button';
    bar.appendChild(play);
    bar.appendChild(seek);
    if (controls.time !== false) bar.appendChild(time);
    if (controls.mute !== false) bar.appendChild(mute);
    if (controls.volume !== false) bar.appendChild(vol);
    if (controls.fullscreen !== false) bar.appendChild(full);
    wrap.appendChild(bar);

    var seeking = false;
    var sync = function () {
      var playing = !video.paused && !video.ended;
      play.textContent = playing ? '❚❚' : '▶';
      play.title = playing ? playWords[1] : playWords[0];
      play.setAttribute('aria-label', play.title);
      mute.textContent = video.muted || video.volume === 0 ? '🔇' : '🔊';
      mute.title = video.muted ? muteWords[1] : muteWords[0];
      mute.setAttribute('aria-label', mute.title);
      var inFull = document.fullscreenElement === wrap;
      full.title = inFull ? fullWords[1] : fullWords[0];
      full.setAttribute('aria-label', full.title);
      time.textContent = clock(video.currentTime) + ' / ' + clock(video.duration);
      if (!seeking && isFinite(video.duration) && video.duration > 0) {
        seek.value = String(Math.round(video.currentTime / video.duration * 1000));
      }
    };
    var toggle = function () {
      if (video.paused || video.ended) {
        var p = video.play();
        if (p && p.catch) p.catch(function () {});
      } else video.pause();
    };
    var on = [];
    var listen = function (target, ev, fn) {
      target.addEventListener(ev, fn);
      on.push([target, ev, fn]);
    };
    listen(play, 'click', toggle);
    listen(video, 'click', toggle);
    ['play', 'pause', 'ended', 'timeupdate', 'durationchange', 'loadedmetadata', 'volumechange', 'seeked'].forEach(function (ev) {
      listen(video, ev, sync);
    });
    listen(seek, 'input', function () {
      seeking = true;
      if (isFinite(video.duration)) time.textContent = clock(seek.value / 1000 * video.duration) + ' / ' + clock(video.duration);
    });
    listen(seek, 'change', function () {
      seeking = false;
      if (isFinite(video.duration) && video.duration > 0) video.currentTime = seek.value / 1000 * video.duration;
    });
    listen(mute, 'click', function () { video.muted = !video.muted; });
    listen(vol, 'input', function () {
      video.volume = Number(vol.value);
      if (video.volume > 0) video.muted = false;
    });
    listen(full, 'click', function () {
      if (document.fullscreenElement) document.exitFullscreen().catch(function () {});
      else if (wrap.requestFullscreen) wrap.requestFullscreen().catch(function () {});
    });
    listen(document, 'fullscreenchange', sync);
    listen(wrap, 'keydown', function (ev) {
      if (ev.target.tagName === 'INPUT') return;
      if (ev.key === ' ' || ev.key === 'k') {
        ev.preventDefault();
        toggle();
      } else if (ev.key === 'ArrowRight' || ev.key === 'ArrowLeft') {
        ev.preventDefault();
        video.currentTime = Math.max(0, video.currentTime + (ev.key === 'ArrowRight' ? 5 : -5));
      } else if (ev.key === 'm') video.muted = !video.muted;
      else if (ev.key === 'f') full.click();
    });
    wrap.tabIndex = 0;
    sync();
    this.destroy = function () {
      on.forEach(function (x) { x[0].removeEventListener(x[1], x[2]); });
      on = [];
      if (document.fullscreenElement === wrap) document.exitFullscreen().catch(function () {});
      if (wrap.parentNode) {
        wrap.parentNode.insertBefore(video, wrap);
        wrap.parentNode.removeChild(wrap);
      }
    };
  }

  window.VlPlayer = VlPlayer;
})();
