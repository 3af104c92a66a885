// Trellis process plugin: window.__TRELLIS__.process.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  api.process = {
    exit: function (code) { return api.core.invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return api.core.invoke("plugin:process|restart", {}); }
  };
})();
