/*
 * Fetches an https address with libcurl and streams the answer to the caller's callbacks,
 * following redirects itself. For each hop get() sets up a fresh handle and a Transfer; during the
 * blocking perform call on_header and on_write report through that Transfer. send_head passes the
 * final status to the caller once, ahead of the body. Afterwards get() reads the Transfer to tell
 * a size failure, a stop by the caller, a redirect and a transport error apart. The helpers reach
 * libcurl through lib(), which needs an earlier successful load().
 */
#include "updater_http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <glib.h>

#include <limits>
#include <memory>

#include "core/internal.h"

namespace trellis::updater_http {
namespace {

constexpr int kMaxRedirects = 10;

// libcurl is loaded by name when the first request is made, not linked: linked, it and
// the libraries it brings (two TLS stacks, LDAP, SSH, RTMP) cost every start of the
// program some 20 ms before main and their memory, for a check that comes much later.
constexpr const char* kLibrary = "libcurl.so.4";

// decltype takes each type from the libcurl header, so calls through these pointers are checked by
// the compiler although nothing is linked.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Loaded and initialised once, never unloaded; none when the library cannot be had.
const Curl* load(std::string* error) {
  static std::string failure;
  // A static initialiser runs once even with several threads, and its outcome is kept either way:
  // a failed load is not tried again. `failure` is written only in there, so later calls can read
  // it without a lock.
  static const Curl* loaded = []() -> const Curl* {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = std::string(kLibrary) + " cannot be loaded";
      return nullptr;
    }
    auto* api = new Curl;
    // The chain stops at the first symbol that is not found. global_init stands last because it is
    // called through a pointer bound at the start of the chain.
    if (bind_symbol(handle, "curl_global_init", &api->global_init) &&
        bind_symbol(handle, "curl_easy_init", &api->easy_init) &&
        bind_symbol(handle, "curl_easy_setopt", &api->easy_setopt) &&
        bind_symbol(handle, "curl_easy_perform", &api->easy_perform) &&
        bind_symbol(handle, "curl_easy_getinfo", &api->easy_getinfo) &&
        bind_symbol(handle, "curl_easy_cleanup", &api->easy_cleanup) &&
        bind_symbol(handle, "curl_easy_strerror", &api->easy_strerror) &&
        bind_symbol(handle, "curl_slist_append", &api->slist_append) &&
        bind_symbol(handle, "curl_slist_free_all", &api->slist_free_all) &&
        bind_symbol(handle, "curl_url", &api->url) && bind_symbol(handle, "curl_url_set", &api->url_set) &&
        bind_symbol(handle, "curl_url_get", &api->url_get) &&
        bind_symbol(handle, "curl_url_cleanup", &api->url_cleanup) && bind_symbol(handle, "curl_free", &api->free) &&
        api->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
      return api;
    delete api;
    failure = std::string(kLibrary) + " is not a usable libcurl";
    return nullptr;
  }();
  if (loaded == nullptr && error) *error = failure;
  return loaded;
}

// Only past a successful load().
const Curl& lib() { return *load(nullptr); }

std::string lower(std::string_view s) {
  std::string out(s);
  // g_ascii_tolower ignores the locale, so header names and hosts compare alike under every
  // language setting.
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value ends in 5: with 1844674407370955161
    // read so far, a 5 still fits, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// State of a single hop. The pointers borrow from the arguments of get() and from its handle,
// which outlive the perform call. A max_body of 0 means no limit.
struct Transfer {
  CURL* curl = nullptr;
  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  std::uint64_t max_body = 0;
  const std::string* too_large = nullptr;
  // Of the answer whose headers are being read (a redirect has its own).
  std::optional<std::uint64_t> content_length;
  bool has_location = false;
  std::string location;
  bool head_sent = false;
  bool stopped = false;
  bool redirect = false;  // the head of a redirect has ended: its body is not read
  std::uint64_t received = 0;
  std::optional<std::string> failure;  // ends the transfer with this text
};

bool is_redirect(long status) { return status >= 300 && status < 400; }

// The final answer's head, once: false ends the transfer (stopped, or failed).
bool send_head(Transfer* t, long status) {
  // on_header, on_write and get() all come through here, and this guard keeps on_head from being
  // asked twice.
  if (t->head_sent) return true;
  t->head_sent = true;
  // An announced length above the limit fails before on_head is asked; a length equal to the limit
  // passes.
  if (t->max_body && t->content_length && *t->content_length > t->max_body) {
    t->failure = *t->too_large;
    return false;
  }
  if (!(*t->on_head)(Head{status, t->content_length})) {
    t->stopped = true;
    return false;
  }
  return true;
}

// libcurl hands over one header line per call. Returning a count other than `length` makes it
// abort the transfer, which is how a redirect or a refused head ends here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  // A status line opens a new head, so values from an earlier one, such as an interim 1xx answer,
  // are dropped.
  if (line.substr(0, 5) == "HTTP/") {
    t->content_length.reset();
    t->has_location = false;
    t->location.clear();
    return length;
  }
  if (trim(line).empty()) {
    // The end of a head: the final answer's is judged before any of its body arrives.
    long status = 0;
    lib().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;
    // A 3xx without a Location, as a 304 usually is, counts as a final answer and goes to on_head.
    if (is_redirect(status) && t->has_location) {
      t->redirect = true;
      return 0;
    }
    return send_head(t, status) ? length : 0;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length")
    t->content_length = parse_u64(value);
  else if (name == "location") {
    t->has_location = true;
    t->location = std::string(value);
  }
  return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  lib().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!send_head(t, status)) return CURL_WRITEFUNC_ERROR;
  // Counted before the chunk is delivered, so the caller does not get bytes past the limit: with a
  // limit of 10 and 8 received, a chunk of 3 makes 11 and is withheld whole. This also covers
  // answers that announce no length.
  t->received += length;
  if (t->max_body && t->received > t->max_body) {
    t->failure = *t->too_large;
    return CURL_WRITEFUNC_ERROR;
  }
  (*t->on_body)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};

// Prefers the detail text and falls back to libcurl's general text for the code, since the error
// buffer can be left empty.
std::string transport_error(const std::string& url, CURLcode code, const char* detail) {
  return "error sending request for url (" + url + "): " + (detail && *detail ? detail : lib().easy_strerror(code));
}

// The Location of a redirect, resolved against the address that gave it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* u = lib().url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  if (lib().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      lib().url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      lib().url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  lib().free(full);
  lib().url_cleanup(u);
  return out;
}

bool is_https(const std::string& url) {
  CURLU* u = lib().url();
  if (!u) return false;
  char* scheme = nullptr;
  const bool https = lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                     lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && lower(scheme) == "https";
  // `scheme` is still null when a step above failed, which curl_free accepts.
  lib().free(scheme);
  lib().url_cleanup(u);
  return https;
}

}  // namespace

// Tells whether the host of the url is the trusted one. A trusted host without a port matches
// every port; with one, it has to equal the port of the url, where 443 stands in for an https
// address that names none. An empty trusted host matches nothing.
bool uses_trusted_cert(const std::string& url, const std::string& trusted_host) {
  if (trusted_host.empty() || !load(nullptr)) return false;
  CURLU* u = lib().url();
  if (!u) return false;
  bool match = false;
  char* host = nullptr;
  char* port = nullptr;
  if (lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = lower(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string t = lower(trusted_host);
    const std::string p = port;
    match = t == h || t == h + ":" + p || t == "[" + h + "]" || t == "[" + h + "]:" + p;
  }
  lib().free(host);
  lib().free(port);
  lib().url_cleanup(u);
  return match;
}

std::optional<std::string> get(const Request& request, const HeadFn& on_head, const BodyFn& on_body) {
  std::string unloaded;
  if (!load(&unloaded)) return "error sending request for url (" + request.url + "): " + unloaded;
  using Clock = std::chrono::steady_clock;
  // Fixed before the loop, so all hops share one time budget. It is consulted only when
  // total_timeout is above zero.
  const auto deadline = Clock::now() + request.total_timeout;
  std::string url = request.url;
  if (!is_https(url)) return "refusing to fetch " + url + ": not an https address";
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, CurlDeleter> curl(lib().easy_init());
    if (!curl) return transport_error(url, CURLE_FAILED_INIT, nullptr);
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers)
      raw_headers = lib().slist_append(raw_headers, (name + ": " + value).c_str());
    // libcurl keeps a pointer to this list and does not copy it, so the list has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    Transfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_body = &on_body;
    t.max_body = request.max_body;
    t.too_large = &request.too_large;

    lib().easy_setopt(c, CURLOPT_URL, url.c_str());
    // easy_setopt is variadic and converts nothing, so number options need a real long; hence the
    // 1L here and the casts below.
    lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed here, one hop at a time, so that each hop gets the
    // certificate choice of its own host and its scheme is checked.
    lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl copies string options, so the temporary may end with this statement.
    lib().easy_setopt(c, CURLOPT_USERAGENT, std::string(kUpdaterUserAgent).c_str());
    lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Has to be caught here, because libcurl reads a timeout of 0 as no limit. With a bound of
      // 30 s and 12 s spent on earlier hops, 18 s are left for this one.
      if (left <= 0)
        return transport_error(url, CURLE_OPERATION_TIMEDOUT, "the request took longer than its time bound");
      lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (request.floor_bytes_per_sec > 0) {
      lib().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.floor_bytes_per_sec);
      lib().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.floor_window.count()));
    }
    lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(c, CURLOPT_HEADERDATA, &t);
    lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    lib().easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Judged by the address of the current hop, so a redirect to another host goes back to the
    // system's certificates.
    if (!request.trusted_cert_pem.empty() && uses_trusted_cert(url, request.trusted_cert_host)) {
      // That host is checked against this certificate alone, not the system's.
      curl_blob blob{const_cast<char*>(request.trusted_cert_pem.data()), request.trusted_cert_pem.size(),
                     CURL_BLOB_COPY};
      lib().easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      lib().easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    const CURLcode rc = lib().easy_perform(c);
    // The order matters: a size failure, a stop and a redirect all make perform return an error
    // code too, so they are sorted out before `rc` is taken as a transport error.
    if (t.failure) return t.failure;
    if (t.stopped) return std::nullopt;
    if (rc != CURLE_OK && !t.redirect) return transport_error(url, rc, errbuf);

    long status = 0;
    lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (t.redirect) {
      auto next = resolve(url, t.location);
      if (!next) return "error following redirect for url (" + url + "): the address `" + t.location + "` is invalid";
      // Ten redirects are followed. The eleventh arrives at hop 10, where 11 exceeds the limit.
      if (hop + 1 > kMaxRedirects) return "error following redirect for url (" + request.url + "): too many redirects";
      if (!is_https(*next)) return "refusing the redirect from " + url + " to " + *next + ": not an https address";
      // The next Location is resolved against this new address, not against the first one.
      url = *next;
      continue;
    }
    // Does nothing when the head was already passed on. If on_head stops the transfer only here,
    // `failure` is empty and the result is no error.
    if (!send_head(&t, status)) return t.failure;
    return std::nullopt;
  }
}

}  // namespace trellis::updater_http
