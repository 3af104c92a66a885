/*
 * Gives tests a ready application manifest, loading the catalogue first because both the
 * permissions of the main capability and the resolved grants are derived from it.
 */
#include "test_manifest.h"

#include "trellis/page_api.h"
#include "trellis/permissions.h"

namespace trellis_test {

trellis::AppManifest manifest() {
  trellis::AppManifest m;
  m.product_name = "Trellis Test";
  m.version = "0.1.0";
  m.identifier = "org.trellis.test";
  m.frontend = *trellis::Url::parse(std::string(kOrigin) + "/");
  m.package.name = m.product_name;
  m.package.version = *trellis::SemVer::parse(m.version);
  m.catalogue = trellis::permission_catalogue();
  trellis::Capability main{{"main"}, true, {kOrigin, std::string(kOrigin) + "/*"}, {"core:default"}};
  // The core default is already listed above, so names starting with "core" are skipped.
  for (const auto& [name, plugin] : m.catalogue)
    if (name.rfind("core", 0) != 0) main.permissions.push_back(name + ":default");
  m.grants = trellis::resolve_grants(m.catalogue, main);
  m.page_api_scripts = trellis::page_api_scripts();
  return m;
}

}  // namespace trellis_test
