// Runs first: tells later scripts whether this copy of the pages came with the executable or was
// fetched from the service as a versioned bundle under /ui/<version>/.
(function () {
  'use strict';
  var m = /^\/ui\/([^/]+)\//.exec(window.location.pathname);
  window.__UI_SOURCE__ = m ? 'remote' : 'embedded';
  window.__UI_VERSION__ = m ? m[1] : '';
  // This page set's own version, for cache-busting scripts loaded later when no prefix names one.
  window.__VL_BUILD__ = '2';
})();
