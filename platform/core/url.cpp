#include "trellis/url.h"

#include <glib.h>

#include <memory>

namespace trellis {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  // Percent-encoded parts stay as they are: decoding would change what a path or query
  // means and what a pattern sees.
  const std::string source(text);
  GError* gerror = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(source.c_str(), G_URI_FLAGS_ENCODED, &gerror));
  if (!uri) {
    if (error) *error = gerror ? gerror->message : "invalid url";
    g_clear_error(&gerror);
    return std::nullopt;
  }

  Url url;
  url.scheme = g_uri_get_scheme(uri.get());
  lower_ascii(url.scheme);
  const char* host = g_uri_get_host(uri.get());
  url.has_host = host && *host;
  if (url.has_host) {
    url.host = host;
    lower_ascii(url.host);
    if (!valid_host(url.host)) {
      if (error) *error = "invalid host";
      return std::nullopt;
    }
  } else if (needs_host(url.scheme)) {
    if (error) *error = "empty host";
    return std::nullopt;
  }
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
    if (const char* userinfo = g_uri_get_userinfo(uri.get())) url.text += std::string(userinfo) + "@";
    url.text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port) url.text += ":" + std::to_string(*url.port);
  }
  url.text += url.path;
  if (url.query) url.text += "?" + *url.query;
  if (url.fragment) url.text += "#" + *url.fragment;
  return url;
}

}  // namespace trellis
