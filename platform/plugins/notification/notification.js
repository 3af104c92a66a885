// Trellis notification plugin: window.__TRELLIS__.notification.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd, args) { return api.core.invoke("plugin:notification|" + cmd, args || {}); }
  api.notification = {
    isPermissionGranted: function () { return call("is_permission_granted"); },
    requestPermission: function () { return call("request_permission"); },
    permissionState: function () { return call("permission_state"); },
    checkPermissions: function () { return call("check_permissions"); },
    // options: { title, body, icon, ... }; a bare string is the title.
    sendNotification: function (options) {
      return call("notify", { options: typeof options === "string" ? { title: options } : options });
    },
    show: function (options) { return call("show", { options: options }); },
    batch: function (notifications) { return call("batch", { notifications: notifications }); },
    cancel: function (ids) { return call("cancel", { notifications: ids }); },
    getPending: function () { return call("get_pending"); },
    getActive: function () { return call("get_active"); },
    removeActive: function (notifications) { return call("remove_active", { notifications: notifications }); },
    registerActionTypes: function (types) { return call("register_action_types", { types: types }); },
    createChannel: function (channel) { return call("create_channel", channel); },
    deleteChannel: function (id) { return call("delete_channel", { id: id }); },
    listChannels: function () { return call("list_channels"); },
    registerListener: function (event) { return call("register_listener", { event: event }); },
    removeListener: function (event, id) { return call("remove_listener", { event: event, id: id }); }
  };
})();
