// Prints what the release packages are made of, straight from the compiled-in manifest,
// so that the packages cannot drift from the program: one "key=value" line each.
//
//   zephyn-package-info                 the release's values
//   zephyn-package-info --map VERSION   the package version of another semantic version
#include <iostream>
#include <string>

#include "zephyn/manifest.h"
#include "zephyn/package_version.h"

namespace {

std::optional<std::string> mapped(const trellis::SemVer& version) {
  std::string error;
  auto result = zephyn::package_version(version, &error);
  if (!result) std::cerr << "zephyn-package-info: " << error << "\n";
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (argc == 3 && arg == "--map") {
    std::string error;
    auto version = trellis::SemVer::parse(argv[2], &error);
    if (!version) {
      std::cerr << "zephyn-package-info: " << argv[2] << ": " << error << "\n";
      return 1;
    }
    auto package_version = mapped(*version);
    if (!package_version) return 1;
    std::cout << *package_version << "\n";
    return 0;
  }
  if (argc != 1) {
    std::cerr << "usage: zephyn-package-info [--map VERSION]\n";
    return 2;
  }

  const trellis::AppManifest m = zephyn::build_app_context({});
  auto package_version = mapped(m.package.version);
  if (!package_version) return 1;
  std::cout << "name=" << m.package.name << "\n"
            << "version=" << m.package.version.to_string() << "\n"
            << "package_version=" << *package_version << "\n"
            << "identifier=" << m.identifier << "\n"
            << "program=" << m.package.program_name << "\n"
            << "desktop_entry=" << zephyn::desktop_entry_name() << "\n"
            << "authors=" << m.package.authors << "\n"
            << "description=" << m.package.description << "\n";
  for (const auto& file : m.icon_files) std::cout << "icon_file=" << file << "\n";
  return 0;
}
