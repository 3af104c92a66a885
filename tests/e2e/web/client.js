// The test web client: once loaded it long-polls the stand-in for snippets (GET /__next),
// runs each as the body of an async function and posts the outcome (POST /__result).
// Each load is one connection with its own id; after a reload or a navigation the new
// document says hello again and the stand-in hands jobs to it alone.
(function () {
  "use strict";
  var conn = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  var h4 = (window.__h4 = { conn: conn, frames: Object.create(null), nextFrameJob: 1, frameJobs: Object.create(null) });

  function send(path, body) {
    return fetch(path + "?conn=" + encodeURIComponent(conn), {
      method: "POST",
      body: JSON.stringify(body),
      headers: { "Content-Type": "application/json" },
      cache: "no-store"
    });
  }

  function outcome(id, ok, value, error) {
    if (ok) return { id: id, ok: true, json: value === undefined ? null : JSON.stringify(value) };
    if (typeof error === "string") return { id: id, ok: false, kind: "string", error: error };
    if (error instanceof Error) return { id: id, ok: false, kind: "error", error: error.name + ": " + error.message };
    var text;
    try { text = JSON.stringify(error); } catch (e) { text = String(error); }
    return { id: id, ok: false, kind: "value", error: text };
  }

  function run(job) {
    Promise.resolve()
      .then(function () { return new AsyncFunction(job.code)(); })
      .then(function (v) {
        try { return outcome(job.id, true, v); } catch (e) { return outcome(job.id, false, undefined, e); }
      }, function (e) { return outcome(job.id, false, undefined, e); })
      .then(function (out) { return send("/__result", out); })
      .catch(function () {});
  }

  // Subscribes through the platform's page API and reports every payload as JSON text,
  // so the harness sees the members in the order they arrived. Resolves with the
  // subscription's id; h4.unlisten(id) calls the platform's unsubscribe function.
  var subscriptions = Object.create(null);
  var nextSubscription = 1;
  h4.listen = function (name) {
    var sub = nextSubscription++;
    return window.__TRELLIS__.event.listen(name, function (e) {
      send("/__event", { name: name, sub: sub, payload: JSON.stringify(e.payload) }).catch(function () {});
    }).then(function (unlisten) {
      subscriptions[sub] = unlisten;
      return sub;
    });
  };
  h4.unlisten = function (sub) {
    var unlisten = subscriptions[sub];
    delete subscriptions[sub];
    if (!unlisten) return Promise.reject("no subscription " + sub);
    return Promise.resolve(unlisten()).then(function () { return true; });
  };

  // Frames whose documents are of another origin, each running frame-runner.js:
  //   "sandboxed"  a sandboxed srcdoc frame (an opaque origin)
  //   "data"       a data: frame (an opaque origin)
  //   an origin    a page of that origin, e.g. the second stand-in's /frame
  window.addEventListener("message", function (ev) {
    var d = ev.data;
    if (!d || typeof d !== "object") return;
    var frame = null;
    Object.keys(h4.frames).forEach(function (k) {
      var f = h4.frames[k];
      if (f.element.contentWindow === ev.source) frame = f;
    });
    if (!frame) return;
    if (d.type === "ready") {
      frame.info = d;
      frame.resolve(d);
    } else if (d.type === "result" && h4.frameJobs[d.id]) {
      var done = h4.frameJobs[d.id];
      delete h4.frameJobs[d.id];
      done(d);
    }
  });

  var runnerText = null;
  function runner() {
    if (runnerText !== null) return Promise.resolve(runnerText);
    return fetch("/frame-runner.js", { cache: "no-store" }).then(function (r) { return r.text(); })
      .then(function (t) { runnerText = t; return t; });
  }

  function inlineDocument(text) {
    return "<!DOCTYPE html><html><body><script>window.__H4_PARENT__ = " + JSON.stringify(location.origin) +
      ";<\/script><script>" + text + "<\/script></body></html>";
  }

  h4.frame = function (kind) {
    if (h4.frames[kind]) return h4.frames[kind].ready;
    var frame = {};
    frame.ready = new Promise(function (resolve) { frame.resolve = resolve; });
    h4.frames[kind] = frame;
    var el = document.createElement("iframe");
    frame.element = el;
    if (kind === "sandboxed" || kind === "data") {
      frame.target = "*";  // an opaque origin cannot be named
      runner().then(function (text) {
        if (kind === "sandboxed") {
          el.setAttribute("sandbox", "allow-scripts");
          el.srcdoc = inlineDocument(text);
        } else {
          el.src = "data:text/html;charset=utf-8," + encodeURIComponent(inlineDocument(text));
        }
        document.body.appendChild(el);
      });
    } else {
      frame.target = kind;
      el.src = kind + "/frame?parent=" + encodeURIComponent(location.origin);
      document.body.appendChild(el);
    }
    return frame.ready;
  };

  // Resolves with the frame's raw outcome ({ok, json} or {ok: false, kind, error}).
  h4.frameEval = function (kind, code) {
    return h4.frame(kind).then(function () {
      var id = h4.nextFrameJob++;
      var frame = h4.frames[kind];
      return new Promise(function (resolve) {
        h4.frameJobs[id] = resolve;
        frame.element.contentWindow.postMessage({ type: "eval", id: id, code: code }, frame.target);
      });
    });
  };

  // The exact answer text of one command: core.invoke reads its answer through the
  // global fetch, so a wrapper sees the response as the shell sent it.
  var pageFetch = window.fetch;
  var capture = null;
  window.fetch = function (resource) {
    var p = pageFetch.apply(this, arguments);
    if (capture && resource === "trellis://localhost/ipc") {
      var take = capture;
      capture = null;
      // Cloned before the page API reads the body.
      p = p.then(function (r) {
        take(r.clone().text().then(function (t) { return { status: r.status, text: t }; }));
        return r;
      }, function (e) { take(Promise.reject(e)); throw e; });
    }
    return p;
  };
  h4.invokeRaw = function (cmd, args) {
    var got = new Promise(function (resolve) { capture = resolve; });
    var call = window.__TRELLIS__.core.invoke(cmd, args);
    if (capture) {
      capture = null;
      return Promise.reject("the call did not go through fetch");
    }
    var settled = call.then(function () { return true; }, function () { return false; });
    return Promise.all([got, settled]).then(function (both) {
      return { status: both[0].status, text: both[0].text, resolved: both[1] };
    });
  };

  function hello() {
    return send("/__hello", {
      href: location.href,
      trellis: typeof window.__TRELLIS__,
      native: typeof window.native,
      desktopConfig: typeof window.desktopConfig
    });
  }

  async function loop() {
    for (;;) {
      try {
        var r = await hello();
        if (r.ok) break;
      } catch (e) {}
      await new Promise(function (res) { setTimeout(res, 200); });
    }
    document.getElementById("state").textContent = "connected " + conn;
    for (;;) {
      var r;
      try {
        r = await fetch("/__next?conn=" + encodeURIComponent(conn), { cache: "no-store" });
      } catch (e) {
        await new Promise(function (res) { setTimeout(res, 200); });
        continue;
      }
      if (r.status === 410) return;  // a newer document took over, or the stand-in is closing
      if (r.status !== 200) continue;
      var job;
      try { job = await r.json(); } catch (e) { continue; }
      run(job);
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", loop);
  else loop();
})();
