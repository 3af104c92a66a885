#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trellis/json.h"
#include "trellis/url.h"

namespace trellis {

// A compiled glob pattern over labels: "*" matches any run of characters, "?" one
// character, "[...]" a class; everything else literally.
// Characters are UTF-8 code points; "[!...]" or "[^...]" negates a class, "a-z" is a range.
class GlobPattern {
 public:
  // Compiles; nullopt and *error for a malformed pattern (an unclosed class).
  static std::optional<GlobPattern> compile(std::string_view source, std::string* error = nullptr);
  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

  struct Token {
    enum class Kind { Literal, One, Run, Class } kind = Kind::Literal;
    char32_t ch = 0;                                   // Literal
    bool negated = false;                              // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
  };

 private:
  std::string source_;
  std::vector<Token> tokens_;
};

// A compiled URL pattern in the syntax of the URL Pattern standard, as far as grants use
// it: protocol, hostname, port, pathname (and optional search and hash), each literal
// text with "*" wildcards (any run, "/" included). Components the pattern omits match
// anything, except the port: a pattern that names a host without a port means the
// scheme's default port ("https://host" matches every path of that host on port 443
// only), while the bare host wildcard keeps every port ("https://*" matches any https
// URL). "mailto:*" matches any mailto URL. Literal scheme and host are compared
// lower-cased; a port equal to the scheme's default means the default port. Named groups, regular
// expressions, "{...}" and credentials are not supported and fail to compile.
// Components are compared with a Url's: protocol = scheme, hostname = host, port = the
// explicit port or "", pathname = path, search = query or "", hash = fragment or "".
class UrlPattern {
 public:
  static std::optional<UrlPattern> compile(std::string_view source, std::string* error = nullptr);
  bool matches(const Url& url) const;
  const std::string& source() const { return source_; }

  struct Component {
    std::string pattern;  // "*" wildcards
    bool matches(std::string_view value) const;
  };

 private:
  std::string source_;
  Component protocol_, hostname_, port_, pathname_, search_, hash_;
};

// Where a grant entry applies.
struct ExecutionContext {
  bool remote = false;                          // false: local pages
  std::string url_source;                       // remote only
  std::shared_ptr<const UrlPattern> url;        // remote only, compiled
};

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  ExecutionContext context;
};

struct ScopeValues {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Resolved command grants, consulted for every "plugin:" command message.
struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;
};

// What the platform knows of the page that sent a command message.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;
  Url url;  // the sending document's URL as the engine reports it
};

// The access check of a "plugin:" command: nullopt when allowed, else the refusal text
// "Command <name> not allowed by ACL". A denied entry that fits refuses before any
// allowed entry is looked at. An entry fits when the window label matches one of its
// window patterns (or the webview label one of its webview patterns) and its context
// fits: a local entry a local page, a remote entry a non-local page whose URL matches.
std::optional<std::string> check_command(const GrantTable& grants, std::string_view command,
                                         const CallOrigin& origin);

// Whether the page counts as local: same scheme, host and port as the front-end
// address, or the platform's internal origin.
bool is_local_page(const Url& frontend, const Url& page);

// The plugin's global scope for a URL: no denied {"url": pattern} matches and at least
// one allowed one does. False when the plugin has no global scope.
bool scope_allows_url(const GrantTable& grants, std::string_view plugin, const Url& url);

}  // namespace trellis
