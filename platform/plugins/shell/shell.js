// Trellis shell plugin: window.__TRELLIS__.shell.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  api.shell = {
    // Opens a path or address with the desktop's handler, or with the named program.
    open: function (path, openWith) {
      return api.core.invoke("plugin:shell|open", { path: path, with: openWith });
    }
  };
})();
