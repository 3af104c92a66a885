#include "trellis/url.h"

#include <glib.h>

#include <cstring>
#include <memory>

namespace trellis {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

void lower_ascii(std::string& text) {
  for (char& c : text) c = g_ascii_tolower(c);
}

// Schemes whose URLs must name a host (as browsers treat them).
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// GUri decodes the host but does not check what the decoding produced; a host such as
// "a%2Fb" or "a b" names no server and must not reach an origin comparison.
bool valid_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6, checked by GUri
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/<>?@[\\]^|").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" that does not begin an escape ("100%") written as "%25".
std::string escape_stray_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) out += "25";
  }
  return out;
}

bool same_text(const char* a, const char* b) {
  return (a == nullptr) == (b == nullptr) && (!a || std::strcmp(a, b) == 0);
}

bool same_escaped(const char* relaxed, const char* strict) {
  return (relaxed == nullptr) == (strict == nullptr) && (!relaxed || escape_stray_percent(relaxed) == strict);
}

// Pages write addresses such as "https://host/100%" and browsers keep the stray "%" in the
// path, query or fragment; GUri accepts them only in its relaxed mode, which also reads
// hosts differently (it drops whitespace, it splits at ";"). So the relaxed result counts
// only where it agrees with the strict parse of the same text with those "%" escaped: the
// host is read strictly, and only the stray "%" differ.
UriPtr parse_with_stray_percent(const std::string& source) {
  const std::string escaped = escape_stray_percent(source);
  if (escaped == source) return nullptr;
  UriPtr strict(g_uri_parse(escaped.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  UriPtr relaxed(g_uri_parse(source.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
                             nullptr));
  if (!strict || !relaxed) return nullptr;
  const bool agree = same_text(g_uri_get_scheme(relaxed.get()), g_uri_get_scheme(strict.get())) &&
                     same_text(g_uri_get_userinfo(relaxed.get()), g_uri_get_userinfo(strict.get())) &&
                     same_text(g_uri_get_host(relaxed.get()), g_uri_get_host(strict.get())) &&
                     g_uri_get_port(relaxed.get()) == g_uri_get_port(strict.get()) &&
                     same_escaped(g_uri_get_path(relaxed.get()), g_uri_get_path(strict.get())) &&
                     same_escaped(g_uri_get_query(relaxed.get()), g_uri_get_query(strict.get())) &&
                     same_escaped(g_uri_get_fragment(relaxed.get()), g_uri_get_fragment(strict.get()));
  return agree ? std::move(relaxed) : nullptr;
}

}  // namespace

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

int Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::origin() const {
  if (!has_host) return "null";
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> Url::parse(std::string_view text, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<Url> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // A control character is never part of an address; parsers differ in what they make of
  // one (GUri keeps it encoded, browsers drop tabs and newlines), so none is accepted.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("control character in url");

  // Percent-encoded parts stay as they are: decoding would change what a path or query
  // means and what a pattern sees.
  const std::string source(text);
  GError* gerror = nullptr;
  UriPtr uri(g_uri_parse(source.c_str(), G_URI_FLAGS_ENCODED, &gerror));
  if (!uri) {
    const std::string why = gerror && gerror->message ? gerror->message : "invalid url";
    g_clear_error(&gerror);
    uri = parse_with_stray_percent(source);
    if (!uri) return fail(why);
  }

  Url url;
  url.scheme = g_uri_get_scheme(uri.get());
  lower_ascii(url.scheme);
  const char* host = g_uri_get_host(uri.get());
  url.has_host = host && *host;
  if (url.has_host) {
    url.host = host;
    lower_ascii(url.host);
    if (!valid_host(url.host)) return fail("invalid host");
  } else if (needs_host(url.scheme)) {
    return fail("empty host");
  }
  const char* userinfo = g_uri_get_userinfo(uri.get());
  // A browser ends the authority of a web address at a backslash, so for it the host would
  // lie before "\@": the launcher must not be handed an address that names two hosts.
  if (userinfo && std::strchr(userinfo, '\\')) return fail("invalid user information");
  const int port = g_uri_get_port(uri.get());
  if (port >= 0 && port != default_port(url.scheme)) url.port = port;
  url.path = g_uri_get_path(uri.get());
  // An authority without a path: the path is "/", as in the browser.
  if (host && url.path.empty()) url.path = "/";
  if (const char* q = g_uri_get_query(uri.get())) url.query = q;
  if (const char* f = g_uri_get_fragment(uri.get())) url.fragment = f;

  url.text = url.scheme + ":";
  if (host) {
    url.text += "//";
    if (userinfo) url.text += std::string(userinfo) + "@";
    url.text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port) url.text += ":" + std::to_string(*url.port);
  } else if (url.path.rfind("//", 0) == 0) {
    // Written as it is, the path would read back as an authority ("mailto://evil.example/x"
    // names a host); "/." in front keeps it a path, as the URL standard writes it.
    url.text += "/.";
  }
  url.text += url.path;
  if (url.query) url.text += "?" + *url.query;
  if (url.fragment) url.text += "#" + *url.fragment;
  return url;
}

}  // namespace trellis
