#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trellis/acl.h"
#include "trellis/json.h"
#include "trellis/semver.h"
#include "trellis/url.h"

namespace trellis {

// One permission of a plugin manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<Json> allow_scope;
  std::vector<Json> deny_scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PluginManifest {
  std::map<std::string, Permission> permissions;
  PermissionSet default_set;
};

using PermissionCatalogue = std::map<std::string, PluginManifest>;

struct Icon {
  std::span<const std::uint8_t> rgba;  // referenced in place
  int width = 0;
  int height = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

// The compiled-in application manifest the platform is built from.
struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  Url frontend;  // a page with the same scheme, host and port is local
  bool page_api = true;
  std::vector<std::string> icon_files;
  std::map<std::string, Json> plugin_settings;
  PackageInfo package;
  Icon default_icon;
  PermissionCatalogue catalogue;
  GrantTable grants;
  std::map<std::string, std::string_view> assets;
  std::vector<std::string_view> page_api_scripts;  // referenced in place, in order
  // A certificate the web view and the updater trust for one host alone (empty: none).
  std::string trusted_cert_pem;
  std::string trusted_cert_host;
  // Offer the engine's fake capture devices (for test builds without real devices).
  bool mock_capture_devices = false;
};

}  // namespace trellis
