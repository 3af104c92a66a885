/*
 * Joins the three release numbers with dots, then checks each pre-release identifier by its
 * position and appends it, so the first misfit ends the call with no version.
 */
#include "zephyn/package_version.h"

#include <algorithm>
#include <variant>

namespace zephyn {
namespace {

bool is_word(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::optional<std::string> package_version(const trellis::SemVer& version, std::string* error) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre.size(); ++i) {
    const auto& id = version.pre[i];
    const auto* word = std::get_if<std::string>(&id);
    // In "1.0.0-rc.1" index 0 holds the word and index 1 the number; "1.0.0-1" fails at index 0
    // and "1.0.0-rc.x" at index 1.
    const bool fits = i == 0 ? word != nullptr && is_word(*word) : word == nullptr;
    if (!fits) {
      if (error)
        *error = "no package version orders like " + version.to_string() +
                 ": a pre-release must be one word of letters followed by numbers (zephyn.4, rc.1)";
      return std::nullopt;
    }
    out += i == 0 ? "~" + *word : "." + std::to_string(std::get<std::uint64_t>(id));
  }
  return out;
}

}  // namespace zephyn
