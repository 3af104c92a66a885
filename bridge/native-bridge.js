// Zephyn Chat native bridge: gives the web client window.desktopConfig and
// window.native (the names of the Electron edition's surface) on top of the
// shell's commands and events. Runs at document start in the top frame only.
(function () {
  "use strict";

  if (window.__ZEPHYN_NATIVE_BRIDGE__) return;
  window.__ZEPHYN_NATIVE_BRIDGE__ = true;

  var api = window.__TRELLIS__;
  if (!api || !api.core) {
    console.warn("[zephyn-bridge] __TRELLIS__ missing \u2014 native APIs unavailable");
    return;
  }

  var invoke = api.core.invoke.bind(api.core);
  var listen = api.event.listen.bind(api.event);

  // The test build rewrites this one line to point at its stand-in server.
  var CHAT_ORIGIN = "https://chat.zephyn.app";
  var DOWNLOAD_WINDOWS = CHAT_ORIGIN + "/desktop/ZephynChat-Setup.exe";
  var DOWNLOAD_LINUX = CHAT_ORIGIN + "/desktop/ZephynChat-linux.AppImage";

  var MIGRATE_DONE_KEY = "zephyn-trellis-electron-migrate-done";
  var MIGRATE_SNOOZE_KEY = "zephyn-trellis-electron-migrate-snooze";
  var MIGRATE_SNOOZE_MS = 3 * 24 * 60 * 60 * 1000;
  var MIGRATE_DELAY_MS = 8000;
  var MIGRATE_ID = "zephyn-electron-migrate-fallback";

  function noop() {}

  // Defaults so that get() and versions answer sensibly before the shell does.
  var configCache = {
    firstLaunch: true,
    customFrame: true,
    minimiseToTray: true,
    startMinimisedToTray: false,
    spellchecker: true,
    hardwareAcceleration: true,
    gamingMode: true,
    lastLaunchedDesktopVersion: "",
    windowState: { x: 0, y: 0, width: 0, height: 0, isMaximised: false }
  };
  var versionsCache = {
    node: "",
    chrome: "webview",
    electron: "trellis",
    desktop: "1.6.0-zephyn.4"
  };

  invoke("get_desktop_config").then(function (cfg) {
    if (cfg) configCache = cfg;
  }).catch(noop);

  invoke("get_versions").then(function (v) {
    if (v) versionsCache = v;
  }).catch(noop);

  // Every set_desktop_config ends in a config event, so this keeps the cache current.
  listen("config", function (e) {
    if (e && e.payload) configCache = e.payload;
  }).catch(noop);

  // The web client expects an unsubscribe function at once, before listen() settles.
  // cb is accepted for the Electron call shape and not used.
  function unsub(pending, cb) {
    var off = null;
    pending.then(function (fn) { off = fn; }).catch(noop);
    return function () {
      if (typeof off === "function") off();
    };
  }

  function subscribe(name, cb) {
    return unsub(listen(name, function (e) { cb(e.payload); }), cb);
  }

  window.desktopConfig = {
    get: function () {
      return configCache;
    },
    set: function (next) {
      configCache = Object.assign({}, configCache, next || {});
      invoke("set_desktop_config", { patch: next || {} }).catch(function (err) {
        console.warn("[zephyn-bridge] set_desktop_config", err);
      });
    },
    getAutostart: function () {
      return invoke("get_autostart");
    },
    setAutostart: function (value) {
      return invoke("set_autostart", { value: !!value });
    }
  };

  window.native = {
    versions: {
      node: function () { return versionsCache.node || ""; },
      chrome: function () { return versionsCache.chrome || "webview"; },
      electron: function () { return versionsCache.electron || "trellis"; },
      desktop: function () { return versionsCache.desktop || ""; }
    },
    minimise: function () {
      invoke("minimise").catch(noop);
    },
    maximise: function () {
      // The shell stores the new state without a config event; mirror it here.
      invoke("maximise").then(function (maximised) {
        if (!configCache.windowState) configCache.windowState = {};
        configCache.windowState.isMaximised = !!maximised;
      }).catch(noop);
    },
    close: function () {
      invoke("close_window").catch(noop);
    },
    reloadClient: function () {
      invoke("reload_client").catch(noop);
    },
    openLogsFolder: function () {
      return invoke("open_logs_folder");
    },
    setBadgeCount: function (count) {
      invoke("set_badge_count", { count: count | 0 }).catch(noop);
    },
    getDesktopUpdate: function () {
      return invoke("get_desktop_update");
    },
    getDesktopUpdateProgress: function () {
      return invoke("get_desktop_update_progress");
    },
    onDesktopUpdateReady: function (cb) {
      return subscribe("desktop-update-ready", cb);
    },
    onDesktopUpdateProgress: function (cb) {
      return subscribe("desktop-update-progress", cb);
    },
    installDesktopUpdate: function () {
      invoke("install_desktop_update").catch(function (err) {
        console.warn("[zephyn-bridge] install_desktop_update", err);
      });
    },
    checkUpdate: function () {
      return invoke("check_update");
    },
    getUpdateAvailable: function () {
      return invoke("get_update_available");
    },
    onUpdateAvailable: function (cb) {
      return subscribe("update-available", cb);
    },
    downloadAndInstallUpdate: function () {
      return invoke("download_and_install_update");
    },
    quitAndInstall: function () {
      return invoke("quit_and_install");
    },
    // Synchronous in the Electron surface, so it can only answer from the cache.
    isWayland: function () {
      return !!window.__ZEPHYN_IS_WAYLAND__;
    },
    onGamingThrottle: function (cb) {
      return subscribe("zephyn-gaming-throttle", cb);
    },
    setUiIdle: function (idle) {
      invoke("set_ui_idle", { idle: !!idle }).catch(noop);
    },
    // Never rejects: the web client treats link opening as fire and forget.
    openExternal: function (url) {
      if (!url || typeof url !== "string") return Promise.resolve(undefined);
      return invoke("plugin:opener|open_url", { url: url }).catch(function () {
        return invoke("plugin:shell|open", { path: url });
      }).catch(function () {
        try {
          window.open(url, "_blank");
        } catch (err) {
          console.warn("[zephyn-bridge] openExternal", err);
        }
        return undefined;
      });
    }
  };

  invoke("is_wayland").then(function (wayland) {
    window.__ZEPHYN_IS_WAYLAND__ = !!wayland;
  }, function () {
    window.__ZEPHYN_IS_WAYLAND__ = false;
  });

  window.native.isWaylandAsync = function () {
    return invoke("is_wayland");
  };

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    for (var i = 0; i < attrs.length; i += 2) node.setAttribute(attrs[i], attrs[i + 1]);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function isWindows() {
    var platform = String(navigator.platform || "").toLowerCase();
    var agent = String(navigator.userAgent || "").toLowerCase();
    return platform.indexOf("win") !== -1 || agent.indexOf("windows") !== -1;
  }

  function showElectronMigrationFallback() {
    if (window.__ZEPHYN_ELECTRON_MIGRATION_UI__) return;

    // Storage may be disabled or throw; the prompt then shows regardless.
    try {
      var storage = window.localStorage;
      if (storage.getItem(MIGRATE_DONE_KEY) === "1") return;
      var snooze = storage.getItem(MIGRATE_SNOOZE_KEY);
      var until = Number(snooze === null ? "0" : snooze);
      if (until !== 0 && !isNaN(until) && Date.now() < until) return;
    } catch (e) {
      // fall through
    }

    if (document.getElementById(MIGRATE_ID)) return;

    var target = isWindows() ? DOWNLOAD_WINDOWS : DOWNLOAD_LINUX;

    // Built node by node (no innerHTML) so a page policy on HTML strings cannot stop it.
    var overlay = el("div", [
      "id", MIGRATE_ID,
      "role", "dialog",
      "style", "position:fixed;inset:0;z-index:2147483000;display:grid;place-items:center;" +
        "background:rgba(8,12,20,0.72);font-family:system-ui,sans-serif;padding:1rem;"
    ]);
    var card = el("div", [
      "style", "max-width:26rem;padding:1.35rem 1.5rem;border-radius:0.75rem;" +
        "background:#1a2332;color:#e8eef8;box-shadow:0 12px 40px rgba(0,0,0,.45);" +
        "border:1px solid rgba(255,255,255,.06)"
    ]);
    card.appendChild(el("div", [
      "style", "font-size:1.1rem;font-weight:650;margin-bottom:.4rem"
    ], "Switch to Zephyn Chat Desktop"));
    card.appendChild(el("div", [
      "style", "font-size:.9rem;opacity:.8;line-height:1.45;margin-bottom:1rem"
    ], "Zephyn Chat is moving to Electron for Windows reliability. Download the " +
      "primary installer, quit this Trellis app, run the installer, then optionally " +
      "uninstall Trellis."));
    var row = el("div", [
      "style", "display:flex;gap:.5rem;justify-content:flex-end;flex-wrap:wrap"
    ]);
    row.appendChild(el("button", [
      "type", "button",
      "data-act", "later",
      "style", "background:transparent;border:0;" +
        "color:#cbd5e1;padding:.45rem .75rem;cursor:pointer;font:inherit"
    ], "Remind me later"));
    row.appendChild(el("button", [
      "type", "button",
      "data-act", "dl",
      "style", "background:#f97316;border:0;color:#0c121a;" +
        "padding:.5rem .9rem;border-radius:.5rem;cursor:pointer;font:inherit;font-weight:600"
    ], "Download & install Electron"));
    card.appendChild(row);
    overlay.appendChild(card);

    overlay.addEventListener("click", function (ev) {
      var t = ev.target;
      if (!t || typeof t.getAttribute !== "function") return;
      var act = t.getAttribute("data-act");
      if (act === "later") {
        try {
          window.localStorage.setItem(MIGRATE_SNOOZE_KEY, String(Date.now() + MIGRATE_SNOOZE_MS));
        } catch (e) {
          // still dismiss below
        }
        overlay.remove();
      } else if (act === "dl") {
        window.native.openExternal(target);
      }
    });

    // The body may not exist yet on some pages; the root element always does.
    document.documentElement.appendChild(overlay);
  }

  setTimeout(function () {
    if (!window.__ZEPHYN_ELECTRON_MIGRATION_UI__) showElectronMigrationFallback();
  }, MIGRATE_DELAY_MS);
})();
