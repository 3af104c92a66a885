// Trellis page API: window.__TRELLIS__ with core.invoke and event.listen.
(function () {
  "use strict";
  if (window.__TRELLIS__) return;
  var KEY = "@TRELLIS_COMMAND_KEY@";
  var ENDPOINT = "trellis://localhost/ipc";
  var handlers = Object.create(null);  // event name -> { local id: handler }
  var nextLocal = 1;

  function invoke(cmd, args) {
    // The key first: the shell looks for it in the opening of a message only.
    var message = { key: KEY, cmd: String(cmd) };
    if (args !== undefined) message.args = args;
    var body;
    try {
      body = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return fetch(ENDPOINT, {
      method: "POST",
      body: body,
      headers: { "Content-Type": "text/plain" },
      cache: "no-store",
      credentials: "omit"
    }).then(function (response) {
      return response.text().then(function (text) {
        if (response.status === 200) return text === "" ? null : JSON.parse(text);
        throw text;
      });
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var local = nextLocal++;
    // Registered before the native side confirms, so nothing sent right after is missed.
    (handlers[name] = handlers[name] || Object.create(null))[local] = handler;
    return invoke("plugin:event|listen", { event: name, handler: local }).then(function (eventId) {
      return function () {
        if (handlers[name]) delete handlers[name][local];
        return invoke("plugin:event|unlisten", { event: name, eventId: eventId }).catch(function () {});
      };
    }, function (error) {
      if (handlers[name]) delete handlers[name][local];
      throw error;
    });
  }

  function dispatch(name, payloadText) {
    var set = handlers[name];
    if (!set) return;
    var payload = JSON.parse(payloadText);
    Object.keys(set).forEach(function (id) {
      var handler = set[id];
      if (typeof handler !== "function") return;
      try {
        handler({ event: name, id: Number(id), payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, "__TRELLIS_IPC__", { value: Object.freeze({ dispatch: dispatch }) });
  Object.defineProperty(window, "__TRELLIS__", {
    value: {
      core: { invoke: invoke },
      event: {
        listen: listen,
        emit: emit,
        emitTo: function (target, event, payload) {
          return invoke("plugin:event|emit_to", { target: target, event: String(event), payload: payload === undefined ? null : payload });
        }
      }
    },
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
