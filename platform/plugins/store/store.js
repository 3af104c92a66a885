// Trellis store plugin: window.__TRELLIS__.store, key-value stores persisted as JSON.
(function () {
  "use strict";
  var api = window.__TRELLIS__;
  if (!api || !api.core) return;
  function call(cmd, args) { return api.core.invoke("plugin:store|" + cmd, args); }

  // A store handle over its resource id; every method answers a promise.
  function Store(rid) { this.rid = rid; }
  Store.prototype.set = function (key, value) { return call("set", { rid: this.rid, key: key, value: value }); };
  Store.prototype.get = function (key) { return call("get", { rid: this.rid, key: key }); };
  Store.prototype.has = function (key) { return call("has", { rid: this.rid, key: key }); };
  Store.prototype.delete = function (key) { return call("delete", { rid: this.rid, key: key }); };
  ["clear", "reset", "keys", "values", "entries", "length", "reload", "save"].forEach(function (cmd) {
    Store.prototype[cmd] = function () { return call(cmd, { rid: this.rid }); };
  });

  api.store = {
    load: function (path, options) {
      return call("load", { path: path, options: options }).then(function (rid) { return new Store(rid); });
    },
    getStore: function (path) {
      return call("get_store", { path: path }).then(function (rid) { return rid === null ? null : new Store(rid); });
    },
    Store: Store
  };
})();
