#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace trellis {

// A parsed absolute URL. Scheme and domain host are lower-cased; a port equal to the
// scheme's default (http 80, https 443, ws 80, wss 443) is not kept. Hosts are read
// strictly; a stray "%" in a path, query or fragment ("/100%") is kept as written.
struct Url {
  std::string scheme;
  bool has_host = false;
  std::string host;            // without brackets for IPv6
  std::optional<int> port;     // explicit, non-default port only
  std::string path;            // "/" for hierarchical URLs without a path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;            // the normalised URL as text; it parses back to the same URL

  // The port to compare: the explicit one, else the scheme's default, else -1.
  int effective_port() const;
  // "scheme://host[:port]" for URLs with a host, else "null".
  std::string origin() const;

  // Parses an absolute URL; on failure returns nullopt and fills *error when given. Text
  // with a control character, and user information with a backslash, is refused.
  static std::optional<Url> parse(std::string_view text, std::string* error = nullptr);
};

int default_port(std::string_view scheme);

}  // namespace trellis
