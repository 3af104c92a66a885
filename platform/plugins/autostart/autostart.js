// Trellis autostart plugin: window.__TRELLIS__.autostart.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd) { return api.core.invoke("plugin:autostart|" + cmd, {}); }
  api.autostart = {
    enable: function () { return call("enable"); },
    disable: function () { return call("disable"); },
    isEnabled: function () { return call("is_enabled"); }
  };
})();
