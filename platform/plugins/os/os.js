// Trellis os plugin: window.__TRELLIS__.os.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd) { return api.core.invoke("plugin:os|" + cmd, {}); }
  api.os = {
    arch: function () { return call("arch"); },
    exeExtension: function () { return call("exe_extension"); },
    family: function () { return call("family"); },
    locale: function () { return call("locale"); },
    type: function () { return call("os_type"); },
    platform: function () { return call("platform"); },
    version: function () { return call("version"); }
  };
})();
