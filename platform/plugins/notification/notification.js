// Trellis notification plugin: window.__TRELLIS__.notification.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd, args) { return api.core.invoke("plugin:notification|" + cmd, args || {}); }
  api.notification = {
    isPermissionGranted: function () { return call("is_permission_granted"); },
    requestPermission: function () { return call("request_permission"); },
    // options: { title, body, icon, ... }; a bare string is the title.
    sendNotification: function (options) {
      return call("notify", { options: typeof options === "string" ? { title: options } : options });
    }
  };
})();
