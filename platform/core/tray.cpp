/*
 * Shows a tray icon with a menu through an indicator library that is looked up at run time, so a
 * system without it gets an error message and not a failed start. GTK work belongs to the main
 * thread: calls from other threads are posted to the event loop and wait for an answer for a
 * limited time. A built tray owns its indicator, its menu and a temporary icon file, and releases
 * them together. Menu clicks are posted back to the loop before the application's handler sees
 * them.
 */
#include "trellis/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <system_error>

#include "internal.h"
#include "trellis/runtime.h"

namespace trellis {
namespace {

// The application-indicator API (libayatana-appindicator3 or the older
// libappindicator3, same calls), declared here since it is loaded by name at run time.
using AppIndicator = GObject;
constexpr int kCategoryApplicationStatus = 0;  // APP_INDICATOR_CATEGORY_APPLICATION_STATUS
constexpr int kStatusActive = 1;               // APP_INDICATOR_STATUS_ACTIVE

// Function pointers resolved from the loaded library. indicator_api hands the table out only when
// all of them were bound, so callers need no null checks.
struct IndicatorApi {
  AppIndicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(AppIndicator*, int status) = nullptr;
  void (*set_menu)(AppIndicator*, GtkMenu*) = nullptr;
  void (*set_icon_full)(AppIndicator*, const char* icon_name, const char* icon_desc) = nullptr;
  void (*set_title)(AppIndicator*, const char* title) = nullptr;
};

constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                      "libayatana-appindicator3.so", "libappindicator3.so"};

// Loaded once and kept: the library registers GObject types.
const IndicatorApi* indicator_api(std::string* error) {
  // Declared before loaded, whose initializer writes to it. The search runs once, and a failure is
  // remembered too: later calls report the same text without trying the libraries again.
  static std::string failure;
  static const IndicatorApi* loaded = [] () -> const IndicatorApi* {
    std::string tried;
    for (const char* name : kLibraries) {
      tried += (tried.empty() ? "" : ", ") + std::string(name);
      void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto* api = new IndicatorApi;
      if (bind_symbol(lib, "app_indicator_new", &api->create) &&
          bind_symbol(lib, "app_indicator_set_status", &api->set_status) &&
          bind_symbol(lib, "app_indicator_set_menu", &api->set_menu) &&
          bind_symbol(lib, "app_indicator_set_icon_full", &api->set_icon_full) &&
          bind_symbol(lib, "app_indicator_set_title", &api->set_title))
        return api;
      // A library that lacks one of the functions is given up whole, and the next name is tried.
      delete api;
      dlclose(lib);
    }
    failure = "no indicator library found (tried " + tried + ")";
    return nullptr;
  }();
  if (loaded == nullptr && error) *error = failure;
  return loaded;
}

// The indicator's id names its D-Bus object path, so it keeps to [A-Za-z0-9_].
std::string indicator_id(const std::string& identifier, const std::string& tray_id) {
  // For example "com.example.app" with tray id "main" becomes "com_example_app_main", and with an
  // empty tray id "com_example_app_tray".
  std::string raw = identifier.empty() ? tray_id : identifier + "_" + (tray_id.empty() ? "tray" : tray_id);
  if (raw.empty()) raw = "tray";
  for (char& c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return raw;
}

// Indicators take icons by theme name or file path only: the pixels go into a PNG in a
// folder of our own (mode 0700) under the runtime folder.
struct IconFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  // The file goes first, since the folder can only be removed once it is empty. Errors are
  // swallowed through ec because this also runs during the tray's teardown, where nothing could
  // handle an exception.
  void remove() const {
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
    if (!dir.empty()) std::filesystem::remove(dir, ec);
  }
};

std::optional<IconFile> write_icon(const Icon& icon) {
  // The pixbuf below reads height rows of width * 4 bytes straight from this buffer, so the length
  // must match exactly: a 16 by 16 icon needs 1024 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return std::nullopt;
  IconFile out;
  for (const char* base : {g_get_user_runtime_dir(), g_get_tmp_dir()}) {
    if (base == nullptr || *base == '\0') continue;
    if (g_mkdir_with_parents(base, 0700) != 0) continue;
    std::string templ = (std::filesystem::path(base) / "trellis-tray-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder, so templ holds the final
    // path afterwards. If the runtime folder can't be used, the loop goes on to the temporary
    // folder.
    if (mkdtemp(templ.data()) != nullptr) {
      out.dir = templ;
      break;
    }
  }
  if (out.dir.empty()) return std::nullopt;
  out.file = out.dir / "icon.png";
  // The pixbuf borrows the pixels without copying them; it is released before this function
  // returns, while icon is still valid.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  GError* gerror = nullptr;
  const bool saved = pixbuf != nullptr && gdk_pixbuf_save(pixbuf, out.file.c_str(), "png", &gerror, nullptr);
  g_clear_error(&gerror);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    out.remove();
    return std::nullopt;
  }
  return out;
}

// Shared by all items of one menu and by handler calls already posted, so it outlives the menu
// when a handler tears that down. The App is not owned and must outlive those calls.
struct MenuTarget {
  App* app;
  std::function<void(App&, const std::string&)> on_menu;
};

// One per menu item, owned by the item's signal connection and deleted by free_binding when that
// connection goes away.
struct ItemBinding {
  std::shared_ptr<MenuTarget> target;
  std::string id;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // A disabled item acts on nothing, even when a bus client activates it directly.
  if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) return;
  const auto* binding = static_cast<ItemBinding*>(data);
  // Both are copied out of the binding, because the menu and its bindings may be gone by the time
  // the posted call runs.
  auto target = binding->target;
  std::string id = binding->id;
  if (!target->on_menu) return;
  // Run after the activation has unwound: the handler may tear the tray (and this
  // menu) down, for example when it ends the program.
  if (!post_to_main([target, id] { target->on_menu(*target->app, id); })) target->on_menu(*target->app, id);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

class IndicatorTray final : public Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(std::string id, std::string tooltip) : id_(std::move(id)), tooltip_(std::move(tooltip)) {}

  ~IndicatorTray() override {
    // The members are copied so that the release does not refer to this object, which no longer
    // exists when a posted release runs.
    AppIndicator* indicator = indicator_;
    GtkWidget* menu = menu_;
    IconFile icon = icon_;
    auto release = [indicator, menu, icon] {
      if (indicator) g_object_unref(indicator);
      if (menu) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
      }
      icon.remove();
    };
    if (on_main_thread()) release();
    else post_to_main(release);  // the loop gone: the process is ending anyway
  }

  // Main thread.
  std::optional<std::string> build(App& app, const TrayConfig& config, const IndicatorApi& api) {
    auto target = std::make_shared<MenuTarget>(MenuTarget{&app, config.on_menu});
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes the tray an owner, which the
    // destructor's g_object_unref pays back.
    g_object_ref_sink(menu_);
    for (const auto& item : config.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemBinding{target, item.id},
                            free_binding, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }

    // A themed name used when there is no icon or it could not be written; otherwise the full file
    // path takes its place.
    std::string icon_name = "application-x-executable";
    if (config.icon) {
      if (auto written = write_icon(*config.icon)) {
        icon_ = *written;
        icon_name = icon_.file.string();
      }
    }
    std::string ind_id = indicator_id(app.manifest().identifier, id_);
    indicator_ = api.create(ind_id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    // The menu and icon file made so far are released by the destructor, since build_on_main then
    // drops the tray.
    if (indicator_ == nullptr) return "failed to create the application indicator";
    set_title_ = api.set_title;
    api.set_icon_full(indicator_, icon_name.c_str(), app.manifest().product_name.c_str());
    api.set_title(indicator_, tooltip_.c_str());
    api.set_menu(indicator_, GTK_MENU(menu_));
    api.set_status(indicator_, kStatusActive);
    return std::nullopt;
  }

  const std::string& id() const override { return id_; }

  std::string tooltip() const override {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }

  std::optional<std::string> set_tooltip(const std::string& text) override {
    if (on_main_thread()) {
      apply_tooltip(text);
      return std::nullopt;
    }
    AppIndicator* indicator = indicator_;
    // Taken for the posted lambda, which gives it back after use.
    g_object_ref(indicator);
    std::optional<bool> applied;
    const MainWait waited = wait_on_main(
        [self = shared_from_this(), indicator, text] {
          self->apply_tooltip(text);
          g_object_unref(indicator);
          return true;
        },
        applied);
    // Refused is the one case that drops the reference here, as the request was not accepted.
    // After a timeout the request may still run, so releasing here as well could drop the
    // reference twice.
    switch (waited) {
      case MainWait::Done: return std::nullopt;
      case MainWait::Refused: g_object_unref(indicator); return "the event loop no longer takes requests";
      case MainWait::Dropped: return "the event loop dropped the request";
      case MainWait::TimedOut: return "no reply from the event loop";
    }
    return std::nullopt;
  }

 private:
  // Main thread.
  void apply_tooltip(const std::string& text) {
    {
      // The lock covers only the text, which tooltip() may read from another thread; it is
      // released before calling into the library.
      std::lock_guard lock(mutex_);
      tooltip_ = text;
    }
    if (indicator_ && set_title_) set_title_(indicator_, text.c_str());
  }

  std::string id_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  IconFile icon_;
  void (*set_title_)(AppIndicator*, const char*) = nullptr;
};

std::shared_ptr<Tray> build_on_main(App& app, const TrayConfig& config, std::string* error) {
  const IndicatorApi* api = indicator_api(error);
  if (api == nullptr) return nullptr;
  auto tray = std::make_shared<IndicatorTray>(config.id, config.tooltip);
  if (auto failed = tray->build(app, config, *api)) {
    if (error) *error = *failed;
    return nullptr;
  }
  return tray;
}

}  // namespace

std::shared_ptr<Tray> build_indicator_tray(App& app, TrayConfig config, std::string* error) {
  if (on_main_thread()) return build_on_main(app, config, error);
  struct Result {
    std::shared_ptr<Tray> tray;
    std::string error;
  };
  auto done = std::make_shared<std::promise<Result>>();
  // The configuration and the promise are shared with the posted lambda, which may run after this
  // function has given up waiting. The App is captured by reference and must still exist then.
  auto answer = done->get_future();
  auto cfg = std::make_shared<TrayConfig>(std::move(config));
  // The promise breaks (and get() throws) when the loop drops the request unrun.
  if (!post_to_main([&app, cfg, done] {
        Result r;
        r.tray = build_on_main(app, *cfg, &r.error);
        done->set_value(std::move(r));
      })) {
    if (error) *error = "the event loop no longer takes requests";
    return nullptr;
  }
  // Leaves the lambda as the promise's only holder. Were this copy kept, a dropped request would
  // not break the promise and the caller would wait out the full five seconds.
  done.reset();
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    if (error) *error = "no reply from the event loop";
    return nullptr;
  }
  try {
    Result r = answer.get();
    if (!r.tray && error) *error = r.error;
    return r.tray;
  } catch (const std::future_error&) {
    if (error) *error = "the event loop dropped the request";
    return nullptr;
  }
}

}  // namespace trellis
