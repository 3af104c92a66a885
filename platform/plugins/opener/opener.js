// Trellis opener plugin: window.__TRELLIS__.opener.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd, args) { return api.core.invoke("plugin:opener|" + cmd, args); }
  api.opener = {
    // openWith: a program name; omitted, the desktop's default handler.
    openUrl: function (url, openWith) { return call("open_url", { url: url, with: openWith }); },
    revealItemInDir: function (path) { return call("reveal_item_in_dir", { path: path }); }
  };
})();
