// Picks the host the pages run in and publishes it as window.host = {app, caps, on}.
// Inside the desktop program both bridge globals exist; a browser served by the service has none.
(function () {
  'use strict';

  var NO_CAPS = {
    kind: 'none',
    nativeDialog: false,
    localFs: false,
    diskDownload: false,
    credentialStore: false,
    quit: false,
    events: 'none'
  };

  function usable(factory) {
    return !!factory && typeof factory.create === 'function';
  }

  function pick() {
    var inDesktop = !!window.__velloranApp && !!window.__velloranRuntime;
    if (inDesktop && usable(window.__hostDesktop)) return window.__hostDesktop.create();
    if (usable(window.__hostWeb)) return window.__hostWeb.create();
    console.error('[host] 未找到可用的宿主实现');
    return { app: {}, on: function () {}, caps: NO_CAPS };
  }

  var chosen = pick() || {};
  var subscribe = typeof chosen.on === 'function' ? chosen.on : function () {};

  // Views subscribe independently (the list, the log, the header), so fan one underlying
  // subscription out to every callback; a throwing callback must not starve the others.
  var listeners = Object.create(null);

  function on(event, cb) {
    if (typeof cb !== 'function') return function () {};
    var list = listeners[event];
    if (!list) {
      list = listeners[event] = [];
      subscribe(event, function (payload) {
        list.slice().forEach(function (fn) {
          try {
            fn(payload);
          } catch (err) {
            console.error('[host] 事件 ' + event + ' 处理出错', err);
          }
        });
      });
    }
    list.push(cb);
    return function off() {
      var i = list.indexOf(cb);
      if (i >= 0) list.splice(i, 1);
    };
  }

  window.host = {
    app: chosen.app || {},
    caps: chosen.caps || NO_CAPS,
    on: on
  };

  // The one way views call the backend: always a promise, also when the host lacks the
  // operation or the operation throws instead of rejecting.
  function has(name) {
    return typeof (window.host.app || {})[name] === 'function';
  }

  function call(name, args) {
    var fn = (window.host.app || {})[name];
    if (typeof fn !== 'function') return Promise.reject(new Error('当前环境不支持 ' + name));
    try {
      return Promise.resolve(fn.apply(null, args || []));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // A failure's words for the user, whatever was thrown or rejected.
  function errorText(err) {
    if (err === undefined || err === null || err === '') return '未知错误';
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string' && err.message) return err.message;
    try {
      var j = JSON.stringify(err);
      if (j !== undefined) return j;
    } catch (e) { /* fall through */ }
    return String(err);
  }

  // A preview from the backend goes into an src attribute, so only a picture is taken: an image
  // data URI (the desktop's) or an object URL this page made itself (the browser host's).
  function imageSrc(uri) {
    if (typeof uri !== 'string') return '';
    if (/^data:image\/[a-z+.-]+;base64,/i.test(uri)) return uri;
    return uri.indexOf('blob:' + window.location.origin + '/') === 0 ? uri : '';
  }

  window.VlHost = { call: call, has: has, errorText: errorText, imageSrc: imageSrc };
})();
