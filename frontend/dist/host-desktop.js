// Desktop host: the binding object and event runtime injected by the local server's runtime.js.
// Only registers a factory; host-selector.js decides whether it is used.
(function () {
  'use strict';

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function create() {
    var binding = window.__velloranApp || {};
    var app = {};
    // Methods arrive by name from the backend; the list grows with it, so copy whatever is there.
    for (var name in binding) {
      if (typeof binding[name] === 'function') app[name] = binding[name];
    }

    // The page may hold `app` from before the backend grew a method, so look it up per call.
    function method(name) {
      if (typeof app[name] === 'function') return app[name];
      var live = window.__velloranApp;
      if (live && typeof live[name] === 'function') return live[name];
      return null;
    }

    function callMethod(name, args) {
      var fn = method(name);
      if (!fn) return Promise.reject(new Error('桌面端尚不支持 ' + name));
      return fn.apply(null, args);
    }

    app.parseStoryboard = function (opts) {
      var o = opts || {};
      return callMethod('StoryboardParse', [
        text(o.script),
        o.durationMode === undefined || o.durationMode === null ? 'smart' : o.durationMode,
        o.quality === undefined || o.quality === null ? 'cheap' : o.quality
      ]);
    };

    app.generateImage = function (opts) {
      var o = opts || {};
      return callMethod('GenerateImage', [{
        prompt: text(o.prompt),
        dir: text(o.dir),
        name: text(o.name),
        resolution: text(o.resolution) || '1k'
      }]);
    };

    function on(event, cb) {
      var rt = window.__velloranRuntime;
      if (!rt || typeof rt.EventsOn !== 'function') return undefined;
      return rt.EventsOn(event, cb);
    }

    // In serve mode a browser shows these pages: files are picked in the page and it tells of
    // finished tasks itself.
    var rt = window.__velloranRuntime || {};
    return {
      app: app,
      on: on,
      caps: {
        kind: 'desktop',
        nativeDialog: true,
        localFs: true,
        diskDownload: true,
        credentialStore: true,
        quit: true,
        events: 'bridge-sse',
        servedByService: false,
        uiPacks: true,
        editorWindow: rt.picker !== 'import',
        revealFile: rt.picker !== 'import',
        programNotices: rt.notices === 'desktop'
      }
    };
  }

  window.__hostDesktop = { create: create };
})();
