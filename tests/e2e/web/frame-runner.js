// Runs in a frame inside the test client: takes snippets that the top page posts to it,
// runs each as the body of an async function and posts the outcome back. Used for
// documents of another origin (a sandboxed or data: frame, or the second stand-in).
(function (parentOrigin) {
  "use strict";
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  function outcome(id, ok, value, error) {
    if (ok) return { type: "result", id: id, ok: true, json: value === undefined ? null : JSON.stringify(value) };
    if (typeof error === "string") return { type: "result", id: id, ok: false, kind: "string", error: error };
    if (error instanceof Error) return { type: "result", id: id, ok: false, kind: "error", error: error.name + ": " + error.message };
    var text;
    try { text = JSON.stringify(error); } catch (e) { text = String(error); }
    return { type: "result", id: id, ok: false, kind: "value", error: text };
  }
  window.addEventListener("message", function (ev) {
    if (ev.origin !== parentOrigin || ev.source !== parent || !ev.data || ev.data.type !== "eval") return;
    var job = ev.data;
    Promise.resolve().then(function () { return new AsyncFunction(job.code)(); }).then(
      function (v) {
        var out;
        try { out = outcome(job.id, true, v); } catch (e) { out = outcome(job.id, false, undefined, e); }
        parent.postMessage(out, parentOrigin);
      },
      function (e) { parent.postMessage(outcome(job.id, false, undefined, e), parentOrigin); });
  });
  parent.postMessage({ type: "ready", origin: String(self.origin), href: location.href.slice(0, 200),
                       trellis: typeof window.__TRELLIS__ }, parentOrigin);
})(window.__H4_PARENT__ || new URLSearchParams(location.search).get("parent"));
