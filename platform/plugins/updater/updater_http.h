#pragma once
// The updater's HTTP client (libcurl), internal to the platform.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "trellis/updater.h"

namespace trellis::updater_http {

struct Request {
  std::string url;
  HttpHeaders headers;
  std::string trusted_cert_pem;
  std::string trusted_cert_host;
};

// The final answer's head (after redirects).
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Called once with the final head, before any body; false: the body is not wanted and
// the transfer stops there (not an error).
using HeadFn = std::function<bool(const Head&)>;
using BodyFn = std::function<void(std::span<const std::uint8_t>)>;

// A GET that follows up to ten redirects, each hop with its own certificate choice.
// Returns the transport error text, or none.
std::optional<std::string> get(const Request& request, const HeadFn& on_head, const BodyFn& on_body);

// True when the URL's host (or host:port) is the trusted certificate's host.
bool uses_trusted_cert(const std::string& url, const std::string& trusted_host);

}  // namespace trellis::updater_http
