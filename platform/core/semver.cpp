/*
 * Reads, prints and orders semantic version strings. Parsing cuts the text into core, pre-release
 * and build parts, checks each strictly and returns either a complete value or nothing plus an
 * error message. Pre-release identifiers are stored as numbers or as texts, and both printing and
 * ordering depend on that distinction. The helpers work on views into the caller's text;
 * identifiers are copied only when they enter the result.
 */
#include "trellis/semver.h"

#include <limits>

namespace trellis {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits only, no leading zero (except "0" itself), fits 64 bits.
bool parse_number(std::string_view digits, std::uint64_t& out, std::string& error, std::string_view what) {
  if (digits.empty()) {
    error = "expected " + std::string(what);
    return false;
  }
  if (digits.size() > 1 && digits[0] == '0') {
    error = "leading zero in " + std::string(what);
    return false;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since an unsigned value would wrap silently. The maximum is
    // 18446744073709551615: with value 1844674407370955161 a digit 5 still fits, because (max - 5)
    // / 10 equals value, while a digit 6 gives 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      error = std::string(what) + " too large";
      return false;
    }
    value = value * 10 + d;
  }
  out = value;
  return true;
}

// Splits at '.', checking each identifier's characters.
bool split_identifiers(std::string_view text, std::vector<std::string_view>& out, std::string& error,
                       std::string_view what) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos and the view runs to the end. After a trailing dot,
    // as in "a.", start equals the text's length and the next round finds an empty identifier.
    const std::string_view ident = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (ident.empty()) {
      error = "empty " + std::string(what) + " identifier";
      return false;
    }
    for (char c : ident)
      if (!is_ident_char(c)) {
        error = "invalid character '" + std::string(1, c) + "' in " + std::string(what);
        return false;
      }
    out.push_back(ident);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text, std::string* error) {
  std::string err;
  auto fail = [&]() -> std::optional<SemVer> {
    if (error) *error = err;
    return std::nullopt;
  };
  if (text.empty()) {
    err = "empty version";
    return fail();
  }

  std::string_view core = text, pre_text, build_text;
  // The flags tell an absent part from an empty one: "1.0.0-" must fail on its empty identifier,
  // not pass as a release.
  bool has_pre = false, has_build = false;
  // The plus is looked for first because build metadata may hold hyphens: "1.0.0+a-b" has no
  // pre-release. In what remains the first hyphen is the separator, so "1.0.0-a-b" has the single
  // identifier "a-b".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build_text = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre_text = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = 0;
    while (end < core.size() && is_digit(core[end])) ++end;
    // An empty run of digits, as in "1..2", is refused by parse_number with the part's name.
    if (!parse_number(core.substr(0, end), *parts[i], err, names[i])) return fail();
    core.remove_prefix(end);
    if (i < 2) {
      if (core.empty() || core[0] != '.') {
        err = core.empty() ? "expected '.' after " + std::string(names[i])
                           : "unexpected character '" + std::string(1, core[0]) + "' after " + names[i];
        return fail();
      }
      core.remove_prefix(1);
    }
  }
  if (!core.empty()) {
    err = "unexpected character '" + std::string(1, core[0]) + "' after patch version";
    return fail();
  }

  if (has_pre) {
    std::vector<std::string_view> idents;
    if (!split_identifiers(pre_text, idents, err, "pre-release")) return fail();
    for (auto ident : idents) {
      // "10" is stored as a number and "1a" as text; "01" counts as a number and fails for its
      // leading zero.
      if (all_digits(ident)) {
        std::uint64_t n = 0;
        if (!parse_number(ident, n, err, "numeric pre-release identifier")) return fail();
        v.pre.emplace_back(n);
      } else {
        v.pre.emplace_back(std::string(ident));
      }
    }
  }
  if (has_build) {
    std::vector<std::string_view> idents;
    if (!split_identifiers(build_text, idents, err, "build metadata")) return fail();
    for (auto ident : idents) v.build.emplace_back(ident);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? "-" : ".";
    if (const auto* n = std::get_if<std::uint64_t>(&pre[i]))
      out += std::to_string(*n);
    else
      out += std::get<std::string>(pre[i]);
  }
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

// Returns -1, 0 or 1. Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare as equal.
int SemVer::compare(const SemVer& other) const {
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (int c = cmp(major, other.major)) return c;
  if (int c = cmp(minor, other.minor)) return c;
  if (int c = cmp(patch, other.patch)) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() || other.pre.empty()) return cmp(pre.empty(), other.pre.empty());
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const auto& a = pre[i];
    const auto& b = other.pre[i];
    if (a.index() != b.index()) return a.index() == 0 ? -1 : 1;  // numbers rank below texts
    if (int c = a.index() == 0 ? cmp(std::get<0>(a), std::get<0>(b)) : cmp(std::get<1>(a), std::get<1>(b)))
      return c;
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "1.0.0-alpha" comes
  // before "1.0.0-alpha.1".
  return cmp(pre.size(), other.pre.size());
}

}  // namespace trellis
