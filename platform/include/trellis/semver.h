#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trellis {

// A semantic version (semver.org 2.0.0) with precedence comparison.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Pre-release identifiers: numbers compare numerically, texts by ASCII order, and
  // numbers rank below texts.
  std::vector<std::variant<std::uint64_t, std::string>> pre;
  std::vector<std::string> build;  // ignored by precedence

  static std::optional<SemVer> parse(std::string_view text, std::string* error = nullptr);
  std::string to_string() const;
  // <0, 0, >0 by precedence (build metadata ignored).
  int compare(const SemVer& other) const;
  bool operator<(const SemVer& o) const { return compare(o) < 0; }
  bool operator==(const SemVer& o) const { return compare(o) == 0; }
};

}  // namespace trellis
