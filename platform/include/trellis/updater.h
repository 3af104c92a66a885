#pragma once
#include "trellis/app.h"

namespace trellis {

// The updater: checks the release manifest at the configured endpoints. Its settings
// (endpoints, verification key) come from the manifest's plugin settings.
class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  std::optional<std::string> initialize(App& app, const Json& config) override {
    (void)app;
    config_ = config;
    return std::nullopt;
  }
  const Json& config() const { return config_; }

 private:
  Json config_;
};

}  // namespace trellis
