/*
 * Builds a GTK window around a WebKit view and connects both to the application's handlers.
 * Signals arrive in static callbacks, which turn them into window events or into questions about
 * navigation and permissions, and pass these to the Window. In the other direction, the public
 * operations are carried to the main thread, where they first check that the native window still
 * exists. When GTK destroys the window, the callbacks are disconnected and the widget pointers
 * cleared, while the Window object itself may live on in shared pointers.
 */
#include "trellis/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "internal.h"
#include "trellis/app.h"
#include "trellis/badge.h"

namespace trellis {

namespace {
// Replaced by the application's command key when the page scripts are installed in build_native.
constexpr std::string_view kKeyPlaceholder = "@TRELLIS_COMMAND_KEY@";

// Origins whose documents may show notifications from the start, kept on the context.
// The engine asks for the list whenever it starts a web process; without it a page may
// ask only inside a click, and the engine forgets the answer.
constexpr char kNotificationOrigins[] = "trellis-notification-origins";

// The list must already be attached to the context, since the pointer is not checked.
// allow_notifications attaches it before connecting the signal that leads here.
std::vector<std::string>& notification_origins(WebKitWebContext* context) {
  return *static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(context), kNotificationOrigins));
}

// Serves both as the signal's callback and as a direct call from allow_notifications. The origin
// objects are created for this one call and released right after it.
void initialize_notifications(WebKitWebContext* context, gpointer) {
  GList* allowed = nullptr;
  for (const auto& origin : notification_origins(context))
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void allow_notifications(WebKitWebContext* context, const std::vector<std::string>& origins) {
  if (origins.empty()) return;
  if (!g_object_get_data(G_OBJECT(context), kNotificationOrigins)) {
    // The context owns the list and deletes it at its own end. Windows on the same context share
    // one list, so the signal is connected once, when the list is created.
    g_object_set_data_full(G_OBJECT(context), kNotificationOrigins, new std::vector<std::string>(),
                           [](gpointer list) { delete static_cast<std::vector<std::string>*>(list); });
    g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(initialize_notifications), nullptr);
  }
  auto& all = notification_origins(context);
  for (const auto& origin : origins)
    if (std::find(all.begin(), all.end(), origin) == all.end()) all.push_back(origin);
  // Hands over the extended list at once; the signal connected above covers later requests by the
  // engine.
  initialize_notifications(context, nullptr);
}
}  // namespace

// Callbacks for the native signals. Each gets the Window as a raw pointer, which is valid because
// destroy disconnects the handlers before the window is let go.
struct WindowSignals {
  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent e{WindowEventKind::Focused};
    e.focused = true;
    static_cast<Window*>(data)->dispatch_event(e);
    // FALSE lets other handlers of the event run as well.
    return FALSE;
  }
  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent e{WindowEventKind::Focused};
    e.focused = false;
    static_cast<Window*>(data)->dispatch_event(e);
    return FALSE;
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent e{WindowEventKind::CloseRequested};
    static_cast<Window*>(data)->dispatch_event(e);
    // The handler gets the event as const and objects through the flag that prevented_ points to.
    // TRUE stops GTK from destroying the window; FALSE lets the close go on to the destroy signal.
    return *e.prevented_ ? TRUE : FALSE;
  }
  static gboolean configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // GTK sends one configure event for moves and resizes alike. Comparing with the last values
    // splits it: from 10,10 at 800x600 to 20,10 at 800x600 gives only Moved, and an event that
    // changes nothing gives none. The new values are stored before the dispatch, so an event
    // arriving during the handler compares against them.
    if (ev->x != w->last_x_ || ev->y != w->last_y_) {
      w->last_x_ = ev->x;
      w->last_y_ = ev->y;
      WindowEvent e{WindowEventKind::Moved};
      e.x = ev->x;
      e.y = ev->y;
      w->dispatch_event(e);
    }
    if (ev->width != w->last_width_ || ev->height != w->last_height_) {
      w->last_width_ = ev->width;
      w->last_height_ = ev->height;
      WindowEvent e{WindowEventKind::Resized};
      e.width = ev->width;
      e.height = ev->height;
      w->dispatch_event(e);
    }
    return FALSE;
  }
  static gboolean state(GtkWidget* widget, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // This signal also reports maximizing, focus and other states; only a change of the minimized
    // state goes further.
    if (minimized == w->minimized_) return FALSE;
    w->minimized_ = minimized;
    // A window without the focus loses none when minimised or restored, so nothing else
    // would tell the handler: reported as a resize, to the size the window keeps.
    WindowEvent e{WindowEventKind::Resized};
    gtk_window_get_size(GTK_WINDOW(widget), &e.width, &e.height);
    w->dispatch_event(e);
    return FALSE;
  }
  static void scale(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent e{WindowEventKind::ScaleFactorChanged};
    e.scale_factor = gtk_widget_get_scale_factor(w->window_);
    w->dispatch_event(e);
  }
  static void theme(GObject* settings, GParamSpec*, gpointer data) {
    WindowEvent e{WindowEventKind::ThemeChanged};
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    // Either sign is enough: the preference for dark variants, or a theme name ending in "-dark"
    // such as "Adwaita-dark". The name is an allocated copy, so it is freed below.
    e.dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    static_cast<Window*>(data)->dispatch_event(e);
  }
  static void destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Holds the object until this function returns, even if the application gives up its own
    // reference in window_destroyed.
    auto keep = w->shared_from_this();
    // Set before the dispatch, so alive() is already false for a handler that uses the window
    // while being told of its end.
    w->destroyed_ = true;
    WindowEvent e{WindowEventKind::Destroyed};
    w->dispatch_event(e);
    // The settings object is shared by the whole process and outlives the window; a theme change
    // after this point would otherwise call theme with a stale pointer.
    if (GtkSettings* s = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(s, w);
    if (w->webview_) g_signal_handlers_disconnect_by_data(w->webview_, w);
    if (w->window_) g_signal_handlers_disconnect_by_data(w->window_, w);
    w->window_ = nullptr;
    w->webview_ = nullptr;
    w->app_.window_destroyed(w->label());
  }

  // Counts the user's own input on the page, so that a navigation that carries a user
  // gesture can be told apart from the next one that claims the same gesture.
  static gboolean user_input(GtkWidget*, GdkEvent* event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS || event->type == GDK_TOUCH_BEGIN)
      ++static_cast<Window*>(data)->input_events_;
    // The input is only counted and still reaches the page.
    return FALSE;
  }

  // Asks the handler about one navigation action. The engine marks every navigation that
  // a click handler or its timers start as a user gesture (a single click can create any
  // number of frames); the first of them that leaves the window uses the gesture up.
  static bool ask(Window* w, WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request;
    request.url = uri ? uri : "";
    request.new_window = new_window;
    // After one click the counters may be 1 and 0, so the first request counts as a gesture. If it
    // is not allowed here, gesture_used_ becomes 1 and further requests from that click fail 1 >
    // 1, until new input raises the count to 2.
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) && w->input_events_ > w->gesture_used_;
    // A new window never replaces the page in this one, whatever the handler says.
    const bool allow = w->decide_navigation(request) && !new_window;
    // A navigation allowed in this window leaves the gesture unspent.
    if (request.user_gesture && !allow) w->gesture_used_ = w->input_events_;
    return allow;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    // Other decisions, such as those about responses, stay with the engine. For the two handled
    // types the answer is given here and TRUE reports it as settled.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    if (ask(static_cast<Window*>(data), action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // window.open reaches us here alone (no new-window policy decision comes first); like a
  // link with a target it is put to the handler and opens no window.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    ask(static_cast<Window*>(data), action, true);
    // Without a widget to return, the engine opens no new view.
    return nullptr;
  }

  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto apply = [&](PermissionDecision d) -> gboolean {
      if (d == PermissionDecision::Allow) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
      if (d == PermissionDecision::Deny) {
        webkit_permission_request_deny(request);
        return TRUE;
      }
      return FALSE;  // left to the engine
    };
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      bool audio = webkit_user_media_permission_is_for_audio_device(media);
      bool video = webkit_user_media_permission_is_for_video_device(media);
      if (audio) {
        auto d = w->decide_permission(PermissionKind::Microphone);
        // One request can ask for both devices but takes a single answer. A denied microphone
        // settles it without asking about the camera; otherwise, when video is wanted too, the
        // camera's decision is the one applied.
        if (d == PermissionDecision::Deny || !video) return apply(d);
        return apply(w->decide_permission(PermissionKind::Camera));
      }
      if (video) return apply(w->decide_permission(PermissionKind::Camera));
      return apply(w->decide_permission(PermissionKind::MediaOther));
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
      return apply(w->decide_permission(PermissionKind::Geolocation));
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
      return apply(w->decide_permission(PermissionKind::Notification));
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
      return apply(w->decide_permission(PermissionKind::PointerLock));
    return apply(w->decide_permission(PermissionKind::Other));
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // The other load stages are ignored; the application hears of a page once its load is
    // committed.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* w = static_cast<Window*>(data);
      w->app_.webview_committed(w->label());
    }
  }
};

// Creates nothing native yet: until build_native has run, window_ is null and alive() is false.
Window::Window(App& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

Window::~Window() = default;

// Both tests count: during the Destroyed event window_ is still set while destroyed_ is already
// true. request and query call this on the main thread, where destroy changes these fields.
bool Window::alive() const { return !destroyed_ && window_ != nullptr; }

std::optional<std::string> Window::build_native() {
  const AppManifest& m = app_.manifest();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  if (config_.min_width || config_.min_height) {
    GdkGeometry geometry{};
    // GTK takes -1 as "use the window's own requisition", so a limit given for one side leaves the
    // other alone: a minimum width of 400 without a height gives 400 and -1.
    geometry.min_width = config_.min_width.value_or(-1);
    geometry.min_height = config_.min_height.value_or(-1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
  if (!m.default_icon.rgba.empty()) {
    // The pixels stay where the manifest holds them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(const_cast<guchar*>(m.default_icon.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, m.default_icon.width, m.default_icon.height,
                                               m.default_icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    // The window keeps its own reference to the icon, so this one can go.
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (m.page_api) {
    bool first = true;
    for (std::string_view script : m.page_api_scripts) {
      std::string text(script);
      // Only the first script, and in it only the first occurrence of the placeholder, receives
      // the key; the following scripts are injected as they are.
      if (first) {
        auto at = text.find(kKeyPlaceholder);
        if (at != std::string::npos) text.replace(at, kKeyPlaceholder.size(), app_.command_key());
        first = false;
      }
      // Injected into every frame before the document's own scripts run, so those can already use
      // the page API.
      WebKitUserScript* us = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, us);
      webkit_user_script_unref(us);
    }
  }
  if (!config_.init_script.empty()) {
    // Unlike the page API above, this script goes into the top frame only.
    WebKitUserScript* us = webkit_user_script_new(config_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }

  // The context and the content manager can only be set while the view is being constructed, which
  // is why the scripts are gathered first. The view holds its own reference to the manager, so
  // ours is dropped next.
  webview_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  // Calls need both; granting a device permission means nothing without them.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (m.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

  // After GTK's own handler: it is the one that updates the window's active state, which
  // the event's handler (the gaming throttle) reads back.
  g_signal_connect_after(window_, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), this);
  g_signal_connect_after(window_, "focus-out-event", G_CALLBACK(WindowSignals::focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowSignals::delete_event), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WindowSignals::configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowSignals::state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(WindowSignals::scale), this);
  // The callbacks below and above get a bare pointer to this object; this one undoes all those
  // connections.
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowSignals::destroy), this);
  if (GtkSettings* s = gtk_settings_get_default()) {
    g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(WindowSignals::theme), this);
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(WindowSignals::theme), this);
  }
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    g_signal_connect(webview_, input, G_CALLBACK(WindowSignals::user_input), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), this);
  g_signal_connect(webview_, "create", G_CALLBACK(WindowSignals::create), this);
  g_signal_connect(webview_, "permission-request", G_CALLBACK(WindowSignals::permission), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(WindowSignals::load_changed), this);

  // Done before the first load, so that the origins are registered when the page starts.
  allow_notifications(app_.web_context(), config_.notification_origins);

  // The view is shown even in a hidden window, so a later show() needs to show only the window.
  gtk_widget_show(GTK_WIDGET(webview_));
  if (config_.visible) gtk_widget_show(window_);
  // Loading comes last: by now the navigation, permission and load callbacks are connected and see
  // the first page too.
  if (!config_.url.empty()) webkit_web_view_load_uri(webview_, config_.url.c_str());
  return std::nullopt;
}

void Window::dispatch_event(const WindowEvent& event) {
  std::function<void(const WindowEvent&)> handler;
  {
    std::lock_guard lock(handler_mutex_);
    // Copied under the lock and called without it. A handler can therefore be replaced while it
    // runs without destroying the function being executed, and code it calls may take the mutex.
    handler = handler_;
  }
  if (handler) handler(event);
}

void Window::on_event(std::function<void(const WindowEvent&)> handler) {
  auto self = shared_from_this();
  // The handler is exchanged on the main thread in its turn, so events dispatched before then
  // still go to the previous one. The captured self keeps the window object alive until that
  // happens.
  post_to_main([self, handler = std::move(handler)]() mutable {
    std::lock_guard lock(self->handler_mutex_);
    self->handler_ = std::move(handler);
  });
}

PermissionDecision Window::decide_permission(PermissionKind kind) {
  if (!config_.on_permission) return PermissionDecision::Default;
  return config_.on_permission(*this, kind);
}

bool Window::decide_navigation(const NavigationRequest& request) {
  // Without a handler, navigation inside this window is allowed and new windows are refused.
  if (!config_.on_navigation) return !request.new_window;
  return config_.on_navigation(request);
}

// Must be called on the main thread, since it uses the view directly instead of going through
// request(). The done callback runs when the script has finished, whether or not it succeeded, and
// at once if the window is gone.
void Window::evaluate_script(const std::string& script, std::function<void()> done) {
  if (!alive()) {
    if (done) done();
    return;
  }
  // Moved to the heap because the engine answers after this function has returned. The callback
  // below owns it and deletes it after the call.
  auto* boxed = done ? new std::function<void()>(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // A failed script yields no value, so the reference is released only if there is one.
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(value);
        if (auto* fn = static_cast<std::function<void()>*>(data)) {
          (*fn)();
          delete fn;
        }
      },
      boxed);
}

template <class F>
RequestError Window::request(F&& fn, bool always_post) {
  // On the main thread fn runs at once and a missing window is reported. From another thread,
  // success means only that the request was queued; if the window is gone when its turn comes, fn
  // is skipped silently.
  if (!always_post && on_main_thread()) {
    if (!alive()) return std::string("window not found");
    fn();
    return std::nullopt;
  }
  // The operations capture a bare this; holding self in the posted lambda keeps that pointer
  // valid.
  auto self = shared_from_this();
  if (!post_to_main([self, fn = std::forward<F>(fn)]() mutable {
        if (self->alive()) fn();
      }))
    return std::string("event loop closed");
  return std::nullopt;
}

template <class T, class F>
Query<T> Window::query(F&& fn) {
  if (on_main_thread()) {
    if (!alive()) return {std::nullopt, "window not found"};
    return {std::optional<T>(fn()), ""};
  }
  // The outer optional is filled by wait_on_main with the reply, the inner one is empty when the
  // window was gone. So a reply of "no window" stays distinct from no reply at all.
  std::optional<std::optional<T>> value;
  switch (wait_on_main(
      [self = shared_from_this(), fn] { return self->alive() ? std::optional<T>(fn()) : std::nullopt; }, value)) {
    case MainWait::Done: break;
    case MainWait::Refused:
    case MainWait::Dropped: return {std::nullopt, "event loop closed"};
    case MainWait::TimedOut: return {std::nullopt, "no reply from the event loop"};
  }
  if (!*value) return {std::nullopt, "window not found"};
  return {*value, ""};
}

RequestError Window::show() {
  return request([this] { gtk_widget_show(window_); });
}
RequestError Window::hide() {
  return request([this] { gtk_widget_hide(window_); });
}
RequestError Window::focus() {
  // Presenting also shows a hidden window, so focus() can make one visible. No input event is at
  // hand here, hence the current time as timestamp.
  return request([this] { gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME); });
}
RequestError Window::minimize() {
  // Asks the window manager and does not wait: minimized_ changes when the state event arrives, so
  // is_minimized() may still answer false right after this.
  return request([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}
RequestError Window::unminimize() {
  return request([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}
RequestError Window::maximize() {
  return request([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
}
RequestError Window::unmaximize() {
  return request([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
}
RequestError Window::close() {
  // Always posted: the caller answers before the close is handled.
  return request([this] { gtk_window_close(GTK_WINDOW(window_)); }, true);
}
RequestError Window::navigate(const std::string& url) {
  // The address is captured by value, since the posted call may run after the caller's string is
  // gone.
  return request([this, url] { webkit_web_view_load_uri(webview_, url.c_str()); });
}
RequestError Window::set_badge(const std::string& desktop_id, std::optional<long long> count) {
  // Uses no widget, yet through request() it still needs a live window.
  return request([desktop_id, count] { set_launcher_badge(desktop_id, count); });
}

Query<bool> Window::is_focused() {
  return query<bool>([this] { return gtk_window_is_active(GTK_WINDOW(window_)) != 0; });
}
Query<bool> Window::is_visible() {
  // Tells whether the widget is shown, not whether it can be seen: a minimized window still counts
  // as visible.
  return query<bool>([this] { return gtk_widget_get_visible(window_) != 0; });
}
Query<bool> Window::is_minimized() {
  // Read on the main thread, the same one on which the state callback writes it, so it needs no
  // lock.
  return query<bool>([this] { return minimized_; });
}
Query<bool> Window::is_maximized() {
  return query<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != 0; });
}
Query<std::string> Window::url() {
  return query<std::string>([this] {
    // The engine returns null before anything has been loaded; callers get an empty string then.
    const char* uri = webkit_web_view_get_uri(webview_);
    return std::string(uri ? uri : "");
  });
}

}  // namespace trellis
