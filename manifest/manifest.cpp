#include "zephyn/manifest.h"

#include <zephyn/constants.h>

#include "trellis/app.h"
#include "trellis/fatal.h"
#include "trellis/page_api.h"

namespace zephyn {
namespace {

template <class T>
T unwrap(std::optional<T> value, const std::string& error) {
  if (!value) trellis::fatal("called `Result::unwrap()` on an `Err` value: " + error);
  return std::move(*value);
}

trellis::Url parse_url(const std::string& text) {
  std::string error;
  auto url = trellis::Url::parse(text, &error);
  return unwrap(std::move(url), error);
}

}  // namespace

std::string chat_origin() { return "https://" + std::string(kChatHost); }

trellis::AppManifest build_app_context(std::map<std::string, std::string_view> assets) {
  trellis::AppManifest m;
  // 1. Identity.
  m.product_name = std::string(kProductName);
  m.version = std::string(kAppVersion);
  m.identifier = std::string(kIdentifier);

  // 2. The front-end address: the chat origin's root.
  const std::string frontend = chat_origin() + "/";
  m.frontend = parse_url(frontend);
  m.page_api = true;

  // 3. Packaging.
  m.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};

  // 4. Updater settings, the only plugin with settings.
  const std::string updates = "https://" + std::string(kChatHost) + "/desktop/updates-" + std::string(trellis::kNameLower);
  trellis::Json updater = trellis::Json::object();
  updater["endpoints"] =
      trellis::Json::array({updates + "/{{target}}/{{arch}}/{{current_version}}", updates + "/latest.json"});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["windows"] = trellis::Json{{"installMode", "passive"}};
  m.plugin_settings.emplace("updater", std::move(updater));

  // 5. Embedded front-end files (none: every page comes from the chat origin).
  m.assets = std::move(assets);

  // 6. Package information.
  m.package.name = std::string(kProductName);
  std::string error;
  auto version = trellis::SemVer::parse(kAppVersion, &error);
  m.package.version = unwrap(std::move(version), error);
  m.package.authors = std::string(kAuthors);
  m.package.description = "Zephyn Chat desktop client (" + std::string(trellis::kName) + " v2) — hosted by Zephyn Hosting";
  m.package.program_name = std::string(kProgramName);

  // 7. Access control.
  m.catalogue = permission_catalogue();
  m.grants = derive_grants(m.catalogue, chat_origin());

  // 8. The large constant data stays where it lies in the program.
  m.default_icon = {default_icon_rgba(), kIconSize, kIconSize};
  m.page_api_scripts = trellis::page_api_scripts();

  // A build against a stand-in trusts the stand-in's certificate for the chat host alone
  // and, having no real devices there, offers the engine's fake capture devices.
  if (!kTestCaCert.empty()) {
    m.trusted_cert_pem = std::string(kTestCaCert);
    m.trusted_cert_host = m.frontend.host;
    m.mock_capture_devices = true;
  }
  return m;
}

trellis::AppManifest app_context_thread_entry(std::map<std::string, std::string_view> assets) {
  return build_app_context(std::move(assets));
}

}  // namespace zephyn
