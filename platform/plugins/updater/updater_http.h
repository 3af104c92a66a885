#pragma once
// The updater's HTTP client (libcurl), internal to the platform.
#include <chrono>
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
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole request, redirects included; zero: no bound.
  std::chrono::milliseconds total_timeout{0};
  // Slower than this many bytes a second over the window fails; zero: no floor.
  long floor_bytes_per_sec = 0;
  std::chrono::seconds floor_window{0};
  // A body larger than this (by Content-Length or by count) fails with too_large before
  // it reaches the body handler; zero: no limit.
  std::uint64_t max_body = 0;
  std::string too_large;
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

// A GET of an https address that follows up to ten redirects to https addresses, each
// hop with its own certificate choice. Any other scheme, first or on a redirect, fails.
// Returns the transport error text, or none.
std::optional<std::string> get(const Request& request, const HeadFn& on_head, const BodyFn& on_body);

// True when the URL's host (or host:port) is the trusted certificate's host.
bool uses_trusted_cert(const std::string& url, const std::string& trusted_host);

}  // namespace trellis::updater_http
