#include "trellis/invoke.h"

namespace trellis {

Invoke::Invoke(App* app, std::string name, Json args, std::string webview_label, Sink sink)
    : app_(app),
      name_(std::move(name)),
      args_(std::make_shared<const Json>(std::move(args))),
      webview_label_(std::move(webview_label)),
      channel_(std::make_shared<Channel>()) {
  channel_->sink = std::move(sink);
}

void Invoke::resolve(std::string json_text) const {
  if (channel_->used.exchange(true)) return;
  if (channel_->sink) channel_->sink(true, std::move(json_text));
}

void Invoke::reject(std::string error) const {
  if (channel_->used.exchange(true)) return;
  if (channel_->sink) channel_->sink(false, std::move(error));
}

bool Invoke::answered() const { return channel_->used.load(); }

}  // namespace trellis
