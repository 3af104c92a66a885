#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trellis/json.h"

namespace trellis {

class App;

// One command call from a page. Copies share the arguments and the answer channel, which
// is used once: later answers are ignored. Answering from any thread is fine.
class Invoke {
 public:
  using Sink = std::function<void(bool ok, std::string body)>;
  Invoke(App* app, std::string name, Json args, std::string webview_label, Sink sink);

  App& app() const { return *app_; }
  const std::string& name() const { return name_; }
  const Json& args() const { return *args_; }
  const std::string& webview_label() const { return webview_label_; }

  // Success with a JSON text (the page parses it), or failure with an error text.
  void resolve(std::string json_text) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct Channel {
    std::atomic<bool> used{false};
    Sink sink;
  };
  App* app_;
  std::string name_;
  std::shared_ptr<const Json> args_;
  std::string webview_label_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace trellis
