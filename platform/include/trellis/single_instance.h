#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "trellis/app.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace trellis {

// The single-instance guard over the session bus. The first start owns a bus name
// derived from the identifier; a later start hands its argument list and working folder
// to it and ends with status 0. The callback runs on the guard's own thread.
class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  std::optional<std::string> initialize(App& app, const Json& config) override;
  void on_exit(App& app) override;

  static std::string bus_name(const std::string& identifier);
  static std::string object_path(const std::string& identifier);

  // Internal: a call from a later start.
  void deliver(std::vector<std::string> args, std::string cwd);

 private:
  void stop_thread();

  Callback callback_;
  App* app_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  unsigned registration_ = 0;
  std::string name_;
  bool owner_ = false;
};

}  // namespace trellis
