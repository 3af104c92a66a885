// Test program only: the build puts this in front of the native bridge, in the same page
// script. When the document's storage holds "zephyn-test-page-clock" = "manual" (the test
// web client writes it before it reloads), the timers that the rest of this script starts
// wait for window.__ZEPHYN_TEST_CLOCK__.advance(ms) instead of the wall clock. Only those:
// the real setTimeout is back once the script has run (the first microtask after it), so
// the page's own timers, and every document without the entry, keep the real clock.
// One-shot timers only; the bridge starts nothing else.
(function () {
  "use strict";
  var manual = false;
  try {
    manual = window.localStorage.getItem("zephyn-test-page-clock") === "manual";
  } catch (e) {
    // an origin without storage: the real clock
  }
  if (!manual) return;

  var realSetTimeout = window.setTimeout;
  var now = 0;
  var nextId = 1;
  var timers = [];

  window.setTimeout = function (fn, delay) {
    var args = Array.prototype.slice.call(arguments, 2);
    var ms = Math.max(0, Number(delay) || 0);
    timers.push({ id: nextId, at: now + ms, delay: ms, fn: fn, args: args });
    return nextId++;
  };
  Promise.resolve().then(function () { window.setTimeout = realSetTimeout; });

  Object.defineProperty(window, "__ZEPHYN_TEST_CLOCK__", {
    value: Object.freeze({
      // The delays of the timers still waiting, in the order they were started.
      pending: function () {
        return timers.map(function (t) { return t.delay; });
      },
      // Moves the clock on by ms, running every timer that falls due on the way, in due
      // order; returns how many ran.
      advance: function (ms) {
        var end = now + Math.max(0, Number(ms) || 0);
        var ran = 0;
        for (;;) {
          var due = null;
          timers.forEach(function (t) {
            if (t.at <= end && (due === null || t.at < due.at)) due = t;
          });
          if (due === null) break;
          timers.splice(timers.indexOf(due), 1);
          now = due.at;
          ran++;
          due.fn.apply(window, due.args);
        }
        now = end;
        return ran;
      }
    })
  });
})();
