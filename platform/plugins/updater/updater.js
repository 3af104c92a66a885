// Trellis updater plugin: window.__TRELLIS__.updater.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd, args) { return api.core.invoke("plugin:updater|" + cmd, args || {}); }
  api.updater = {
    // Answers the update's metadata (with its resource id `rid`), or null when none.
    check: function (options) { return call("check", options); },
    download: function (rid) { return call("download", { rid: rid }); },
    install: function (rid) { return call("install", { rid: rid }); },
    downloadAndInstall: function (rid) { return call("download_and_install", { rid: rid }); }
  };
})();
