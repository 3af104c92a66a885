#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trellis/url.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace trellis {

class App;
class Window;

enum class PermissionKind { Microphone, Camera, Geolocation, Notification, MediaOther, PointerLock, Other };
enum class PermissionDecision { Allow, Deny, Default };

enum class WindowEventKind { Focused, CloseRequested, Resized, Moved, Destroyed, ScaleFactorChanged, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;                 // Focused: gained (true) or lost (false)
  int x = 0, y = 0, width = 0, height = 0;  // Moved / Resized
  double scale_factor = 1;              // ScaleFactorChanged
  bool dark = false;                    // ThemeChanged
  // CloseRequested: call to keep the window open.
  void prevent_close() const { *prevented_ = true; }
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

// One navigation action of a web view, as the engine reports it.
struct NavigationRequest {
  std::string url;
  // The user started it (a click, a key press) and no earlier navigation of the same input
  // has left the window: one input never stands behind more than one such navigation.
  bool user_gesture = false;
  // A request for a new window (a link with a target, window.open); none is ever opened.
  bool new_window = false;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool decorations = true;
  bool visible = true;
  // Added after the platform's page API scripts; main frame only, at document start.
  std::string init_script;
  // Every navigation action of the web view, in every frame; true lets it go in this
  // window. For a new-window request the answer is not looked at: nothing opens here.
  std::function<bool(const NavigationRequest&)> on_navigation;
  // Origins ("https://host[:port]") whose documents may show notifications from the start,
  // without asking; the engine never asks for them.
  std::vector<std::string> notification_origins;
  std::function<PermissionDecision(Window&, PermissionKind)> on_permission;
};

// A result of a request: nullopt when the event loop took it, else the description of
// why it did not.
using RequestError = std::optional<std::string>;

template <class T>
struct Query {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// A top-level window hosting one web view under the same label. Requests and queries
// run at once on the main thread and are posted from other threads (close is always
// posted). Queries from other threads wait for the main loop's answer.
class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(App& app, WindowConfig config);
  ~Window();
  const std::string& label() const { return config_.label; }
  App& app() const { return app_; }

  RequestError show();
  RequestError hide();
  RequestError focus();
  RequestError minimize();
  RequestError unminimize();
  RequestError maximize();
  RequestError unmaximize();
  RequestError close();
  RequestError navigate(const std::string& url);
  // Launcher badge of the desktop entry: a count, or none to hide it.
  RequestError set_badge(const std::string& desktop_id, std::optional<long long> count);

  Query<bool> is_focused();
  Query<bool> is_visible();
  Query<bool> is_minimized();
  Query<bool> is_maximized();
  Query<std::string> url();

  // Replaces the event handler; the subscription is posted to the event loop.
  void on_event(std::function<void(const WindowEvent&)> handler);

  // Main thread only.
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  bool alive() const;
  // Main frame; done runs once the engine has finished with the script (or at once when
  // the window is gone).
  void evaluate_script(const std::string& script, std::function<void()> done = nullptr);

  // Internal: built by App::create_window on the main thread.
  std::optional<std::string> build_native();
  void dispatch_event(const WindowEvent& event);
  PermissionDecision decide_permission(PermissionKind kind);
  bool decide_navigation(const NavigationRequest& request);

 private:
  template <class F>
  RequestError request(F&& fn, bool always_post = false);
  template <class T, class F>
  Query<T> query(F&& fn);

  App& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  bool destroyed_ = false;
  bool minimized_ = false;
  int last_x_ = -1, last_y_ = -1, last_width_ = -1, last_height_ = -1;
  mutable std::mutex handler_mutex_;
  std::function<void(const WindowEvent&)> handler_;
  // User input events on the web view, and how many of them a navigation that left the
  // window had used when it did.
  std::uint64_t input_events_ = 0, gesture_used_ = 0;
  friend struct WindowSignals;
};

}  // namespace trellis
