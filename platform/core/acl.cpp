/*
 * Decides whether a page may run a command and whether a plugin may use an address. check_command
 * finds a command's grants by name and tests the caller's labels and address against them, while
 * scope_allows_url tests an address against a plugin's scope lists. Both read the deny side before
 * the allow side, and both refuse when nothing matches. The patterns behind these tests match
 * greedily with one backtrack point: GlobPattern over decoded characters, UrlPattern over the
 * bytes of each address component.
 */
#include "trellis/acl.h"

#include <glib.h>

#include "trellis/app.h"

namespace trellis {
namespace {

// Decodes UTF-8; a byte that starts no valid sequence stands for itself in a range
// no real character uses, so malformed text still compares byte for byte.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte announces, with 4 for a byte that cannot
    // lead: 0xC3 gives 1, 0xE2 gives 2, a stray 0x80 gives 4.
    const std::size_t extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 4;
    // The mask drops the length marker and keeps the payload. For the bytes 0xC3 0xA9, cp starts
    // as 3 and the loop makes it 3 * 64 + 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> extra);
    // A sequence cut short by the end of the text fails here, before the loop could read past it.
    bool ok = extra < 4 && i + extra < s.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      out.push_back(cp);
      i += extra + 1;
    } else {
      // The last Unicode code point is 0x10FFFF, so byte 0xFF becomes 0x1100FF and collides with
      // no decoded character. One byte is consumed, and decoding tries again at the next.
      out.push_back(0x110000 + b);
      i += 1;
    }
  }
  return out;
}

// Tests one token against one character. A Run has no fixed length, so matches() handles it before
// calling here, and its case falls through to false.
bool token_matches(const GlobPattern::Token& t, char32_t c) {
  using Kind = GlobPattern::Token::Kind;
  switch (t.kind) {
    case Kind::Literal: return t.ch == c;
    case Kind::One: return true;
    case Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        if (lo <= c && c <= hi) in = true;
      // For "[!a-c]" and the character b, in and negated are both true, so the result is false.
      return in != t.negated;
    }
    case Kind::Run: break;
  }
  return false;
}

// "*" wildcard match over bytes: one backtrack point is enough because "*" matches
// any run.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // star remembers the last "*" and mark the text position where its run currently ends. On a
  // mismatch the run takes one more byte and matching resumes after the star: "a*c" against "abbc"
  // moves mark from 1 to 2 to 3, where the c fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Here the text is used up and trailing stars have matched nothing. Any other pattern left over
  // is a failure, so "a*" matches "a" but "ab" does not.
  return p == pattern.size();
}

void lower_ascii(std::string& s) {
  // g_ascii_tolower ignores the locale, so the same pattern is lowered alike on every system.
  for (char& c : s) c = g_ascii_tolower(c);
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Rejects the parts of the pattern syntax this matcher does not implement, so that
// such a pattern fails at start instead of being compared literally.
bool check_component(std::string_view text, std::string_view what, std::string* error) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A colon opens a named group only when a name can follow it: "/:id" is refused, while "/a:1"
    // stays literal text.
    const bool group = c == ':' && i + 1 < text.size() && is_name_start(text[i + 1]);
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || group) {
      if (error) *error = "unsupported syntax in url pattern " + std::string(what) + ": " + std::string(text);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- GlobPattern

std::optional<GlobPattern> GlobPattern::compile(std::string_view source, std::string* error) {
  GlobPattern g;
  g.source_ = std::string(source);
  const std::u32string p = decode_utf8(source);
  for (std::size_t i = 0; i < p.size(); ++i) {
    Token t;
    if (p[i] == U'*') {
      // One Run already covers any length, so "a**" compiles to the same two tokens as "a*".
      if (!g.tokens_.empty() && g.tokens_.back().kind == Token::Kind::Run) continue;
      t.kind = Token::Kind::Run;
    } else if (p[i] == U'?') {
      t.kind = Token::Kind::One;
    } else if (p[i] == U'[') {
      t.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      for (bool first = true; j < p.size(); first = false) {
        // A "]" in first place, also after the negation sign, is a member of the class. "[]a]"
        // therefore accepts "]" or "a", and "[]" counts as unclosed.
        if (p[j] == U']' && !first) {
          closed = true;
          break;
        }
        char32_t lo = p[j], hi = p[j];
        // A "-" makes a range only with a character other than "]" behind it: "[a-c]" stores one
        // pair, while "[a-]" stores "a" and "-" as two single-character pairs.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          hi = p[j + 2];
          j += 2;
          if (hi < lo) {
            if (error) *error = "invalid range in glob pattern: " + g.source_;
            return std::nullopt;
          }
        }
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) {
        if (error) *error = "unclosed character class in glob pattern: " + g.source_;
        return std::nullopt;
      }
      // Leaves i on the closing bracket; the loop's own increment steps past it.
      i = j;
    } else {
      t.ch = p[i];
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

// Works as wildcard_match does, but on tokens and decoded characters, so "?" takes a whole
// character even where UTF-8 spends several bytes on it. The whole text must match, not a part of
// it.
bool GlobPattern::matches(std::string_view text) const {
  const std::u32string s = decode_utf8(text);
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < s.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::Run) {
      star = p++;
      mark = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], s[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::Run) ++p;
  return p == tokens_.size();
}

// ---- UrlPattern

bool UrlPattern::Component::matches(std::string_view value) const { return wildcard_match(pattern, value); }

std::optional<UrlPattern> UrlPattern::compile(std::string_view source, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<UrlPattern> {
    if (error) *error = std::move(why) + ": " + std::string(source);
    return std::nullopt;
  };
  UrlPattern u;
  u.source_ = std::string(source);
  for (Component* c : {&u.protocol_, &u.hostname_, &u.port_, &u.pathname_, &u.search_, &u.hash_})
    c->pattern = "*";

  std::string_view rest = source;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("url pattern without a protocol");
  std::string protocol(rest.substr(0, colon));
  for (char c : protocol) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '*';
    if (!ok) return fail("invalid protocol in url pattern");
  }
  // Components are compared byte for byte, so the case has to be settled here: "HTTPS" would not
  // match the scheme "https".
  lower_ascii(protocol);
  u.protocol_.pattern = protocol;
  rest.remove_prefix(colon + 1);

  // Without "//" the host and port keep "*", and everything after the colon is read as path,
  // search and hash.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // The authority has to be cut off first, because a ":" or "@" further on belongs to the path
    // or query and must not be taken for a port or credentials.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (authority.find('@') != std::string_view::npos) return fail("credentials in url pattern");
    std::string_view host = authority, port;
    bool has_port = false;
    // An IPv6 address contains colons itself, so the port is looked for behind the bracket:
    // "[::1]:80" gives the host "::1" and the port "80".
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("unclosed ipv6 address in url pattern");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail("invalid host in url pattern");
        port = after.substr(1);
        has_port = true;
      }
    } else if (const std::size_t pc = authority.find(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      has_port = true;
    }
    if (!check_component(host, "hostname", error)) return std::nullopt;
    u.hostname_.pattern = std::string(host);
    lower_ascii(u.hostname_.pattern);
    // A pattern that names a host but no port means the scheme's default port, as in the
    // URL Pattern standard. A host that is the bare wildcard ("https://*") names no server
    // at all and stands for every address of the scheme, whatever its port.
    if (!has_port && u.hostname_.pattern != "*") u.port_.pattern = "";
    if (has_port) {
      if (port != "*")
        for (char c : port)
          if (c < '0' || c > '9') return fail("invalid port in url pattern");
      if (port != "*" && !port.empty()) {
        // The length test comes first and the characters are known to be digits, so std::stoi sees
        // at most five digits and cannot throw. "65535" passes, "65536" and "000080" are refused.
        if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return fail("invalid port in url pattern");
        // Written the way a Url keeps it: no leading zeros, the default port as "".
        const int n = std::stoi(std::string(port));
        u.port_.pattern = n == default_port(protocol) ? "" : std::to_string(n);
      } else {
        // "host:*" accepts any port, while "host:" with nothing behind the colon stores "", the
        // form of an address without an explicit port.
        u.port_.pattern = std::string(port);
      }
    }
  }

  // What is left: pathname, then "?" search, then "#" hash.
  const std::size_t hash_at = rest.find('#');
  // The hash is split off before the search, since a "?" behind "#" is part of the fragment:
  // "/a#b?c" has the hash "b?c" and no search.
  if (hash_at != std::string_view::npos) {
    u.hash_.pattern = std::string(rest.substr(hash_at + 1));
    rest = rest.substr(0, hash_at);
  }
  const std::size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    u.search_.pattern = std::string(rest.substr(query_at + 1));
    rest = rest.substr(0, query_at);
  }
  if (!rest.empty()) u.pathname_.pattern = std::string(rest);
  if (!check_component(u.pathname_.pattern, "pathname", error) ||
      !check_component(u.search_.pattern, "search", error) || !check_component(u.hash_.pattern, "hash", error))
    return std::nullopt;
  return u;
}

// All six components must match. An absent port, query or fragment is compared as empty text,
// which "*" accepts and a literal such as "x=1" does not.
bool UrlPattern::matches(const Url& url) const {
  return protocol_.matches(url.scheme) && hostname_.matches(url.host) &&
         port_.matches(url.port ? std::to_string(*url.port) : std::string()) && pathname_.matches(url.path) &&
         search_.matches(url.query.value_or("")) && hash_.matches(url.fragment.value_or(""));
}

// ---- the access check

namespace {

// One fitting label is enough, be it the window's or the web view's; a grant with both lists empty
// fits nobody.
bool entry_fits(const CommandGrant& grant, const CallOrigin& origin) {
  bool label = false;
  for (const auto& w : grant.windows) label = label || w.matches(origin.window_label);
  for (const auto& w : grant.webviews) label = label || w.matches(origin.webview_label);
  if (!label) return false;
  // Local and remote grants do not overlap: a local grant never serves a remote page, a remote
  // grant never serves a local one, and a remote grant without a url pattern fits nothing.
  if (!grant.context.remote) return origin.local;
  return !origin.local && grant.context.url && grant.context.url->matches(origin.url);
}

// The command name is looked up exactly, without wildcards. Among its grants the first that fits
// settles the answer.
bool any_fits(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view command,
              const CallOrigin& origin) {
  const auto it = map.find(std::string(command));
  if (it == map.end()) return false;
  for (const auto& grant : it->second)
    if (entry_fits(grant, origin)) return true;
  return false;
}

bool scope_list_matches(const std::vector<Json>& values, const Url& url) {
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const auto it = value.find("url");
    if (it == value.end() || !it->is_string()) continue;
    const auto pattern = UrlPattern::compile(it->get<std::string>());
    if (pattern && pattern->matches(url)) return true;
  }
  return false;
}

}  // namespace

// Returns the refusal text, or nullopt when the command may run, so a value here means "no".
std::optional<std::string> check_command(const GrantTable& grants, std::string_view command,
                                         const CallOrigin& origin) {
  const std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  // One fitting denial outweighs any number of allowances, which is why it is tested first. A
  // denied command and an unknown one get the same text.
  if (any_fits(grants.denied, command, origin)) return refusal;
  if (any_fits(grants.allowed, command, origin)) return std::nullopt;
  return refusal;
}

bool is_local_page(const Url& frontend, const Url& page) {
  // Scheme, host and effective port must all agree with the front end; path, query and fragment
  // play no part.
  if (page.has_host && page.scheme == frontend.scheme && page.host == frontend.host &&
      page.effective_port() == frontend.effective_port())
    return true;
  // Pages of the platform's internal origin count as local too, whatever the front-end address is.
  return page.origin() == kInternalOrigin;
}

bool scope_allows_url(const GrantTable& grants, std::string_view plugin, const Url& url) {
  const auto it = grants.global_scopes.find(std::string(plugin));
  // A plugin with no scope entry may reach no address at all.
  if (it == grants.global_scopes.end()) return false;
  if (scope_list_matches(it->second.deny, url)) return false;
  return scope_list_matches(it->second.allow, url);
}

}  // namespace trellis
