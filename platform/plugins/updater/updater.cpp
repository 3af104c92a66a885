/*
 * Turns updater settings into a checked Updater, asks its endpoints for a release manifest, and
 * downloads and verifies a package. UpdaterPlugin keeps the configuration and builds an Updater on
 * request; build() refuses unusable keys and addresses before a request is made. check() hands the
 * first usable manifest to evaluate_release, which gives an update, an error, or neither when
 * nothing newer exists. download() only streams chunks to its caller, so the collected bytes still
 * have to pass verify(), which returns them as a VerifiedPackage. Failures travel as texts,
 * through an error pointer or in the result.
 */
#include "trellis/updater.h"

#include <cctype>

#include "core/internal.h"
#include "trellis/url.h"
#include "updater_http.h"

namespace trellis {
namespace {

// The result is always false. Callers below write `return fail(...), std::nullopt`, where the
// comma operator drops that false and returns the empty optional. A null error pointer discards
// the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The search resumes behind the inserted text, so a value that contains the pattern is not
// expanded again and the loop ends: `a` to `aa` in `ab` gives `aab`, with the next search from
// index 2. An empty pattern would match everywhere, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for most negative values, and a negative
  // byte would index outside kHex. For `+`, 0x2B, the shift gives 2 and the mask 11, so `a+b`
  // becomes `a%2Bb`.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The optional text member, or an error when it is there with another type.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // A null member counts as absent. In both cases `out` keeps its earlier value and the result is
  // still success.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A release manifest as far as the updater reads it: an object with a semantic version.
bool is_release_json(const Json& body) {
  if (!body.is_object()) return false;
  auto version = body.find("version");
  if (version == body.end() || !version->is_string()) return false;
  // evaluate_release parses this text again and dereferences the result without a test, so it
  // relies on this check.
  if (!SemVer::parse(version->get<std::string>())) return false;
  std::optional<std::string> ignored;
  for (const char* key : {"notes", "pub_date", "url", "signature"})
    if (!optional_text(body, key, ignored)) return false;
  // Null counts as absent here too, and evaluate_release then reads the url and signature from the
  // top level.
  auto platforms = body.find("platforms");
  if (platforms != body.end() && !platforms->is_null() && !platforms->is_object()) return false;
  return true;
}

}  // namespace

// Reads the comment as fields split by blanks and tabs, and returns what follows the prefix of the
// single `version:` field. `timestamp:1 version:1.2.0` gives `1.2.0`; `version: 1.2.0` gives an
// empty text, because the blank ends the field; a comment without such a field gives nullopt.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  std::optional<std::string> version;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::size_t end = comment.find_first_of(" \t");
    // For the last field `end` is npos and substr takes the whole rest. A field here has at least
    // one character, so every round shortens the comment and the loop ends.
    const std::string_view field = comment.substr(0, end);
    comment.remove_prefix(field.size());
    if (!field.starts_with("version:")) continue;
    if (version) return std::nullopt;  // two versions name none
    version = std::string(field.substr(8));
  }
  return version;
}

// ---------------------------------------------------------------------------------------
// Settings and building

std::optional<UpdaterSettings> UpdaterSettings::from_json(const Json& config, std::string* error) {
  // Only `endpoints` and `pubkey` are read from the JSON. UpdaterPlugin::updater adds the
  // certificate and the program, and build() sets the bundle type. A null config gives the
  // defaults.
  UpdaterSettings settings;
  if (config.is_null()) return settings;
  if (!config.is_object()) return fail(error, "invalid updater settings: expected an object"), std::nullopt;
  if (auto it = config.find("endpoints"); it != config.end() && !it->is_null()) {
    if (!it->is_array()) return fail(error, "invalid updater settings: `endpoints` is not an array"), std::nullopt;
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string())
        return fail(error, "invalid updater settings: an endpoint is not a text"), std::nullopt;
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  // Unlike `endpoints`, a null `pubkey` is refused. A missing one keeps the default and is left
  // for build() to judge.
  if (auto it = config.find("pubkey"); it != config.end()) {
    if (!it->is_string()) return fail(error, "invalid updater settings: `pubkey` is not a text"), std::nullopt;
    settings.pubkey = it->get<std::string>();
  }
  return settings;
}

// Stops at the first failure: no endpoints, then an unreadable key, then a bad address. `known`
// spares the package tools that detect_packaging may start; without it the packaging is worked out
// here.
std::optional<Updater> Updater::build(UpdaterSettings settings, SemVer current, std::string* error,
                                      std::optional<Packaging> known) {
  if (settings.endpoints.empty()) return fail(error, std::string(kNoEndpoints)), std::nullopt;
  std::string key_error;
  auto key = minisign::PublicKey::from_base64_file(settings.pubkey, &key_error);
  if (!key) return fail(error, key_error), std::nullopt;
  std::optional<RunningProgram> program = settings.program ? settings.program : running_program();
  const Packaging packaging = known ? *known : detect_packaging(program);
  // Has to be set before the settings are moved into the updater, since endpoint_url reads the
  // bundle type from there during the address check below.
  settings.bundle_type = std::string(bundle_type_name(packaging));
  Updater updater(std::move(settings), std::move(current), *key);
  updater.packaging_ = packaging;
  updater.program_ = std::move(program);
  for (const auto& endpoint : updater.settings_.endpoints) {
    std::string url_error;
    // The address is parsed after its placeholders are filled, because that is the form check()
    // requests. One bad endpoint fails the whole build, even when others are good.
    auto url = Url::parse(updater.endpoint_url(endpoint), &url_error);
    if (!url || url->scheme != "https")
      return fail(error, "invalid updater endpoint `" + endpoint + "`" + (url ? ": not an https address" : ": " + url_error)),
             std::nullopt;
  }
  return updater;
}

// Fills the placeholders in two spellings. With the arch `a+b`, `{{arch}}` becomes `a+b`, while
// the already encoded `%7B%7Barch%7D%7D` becomes `a%2Bb`. Names not listed here stay in the text
// as they are.
std::string Updater::endpoint_url(std::string_view endpoint) const {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", current_.to_string()},
      {"target", settings_.target},
      {"arch", settings_.arch},
      {"bundle_type", settings_.bundle_type},
  };
  for (const auto& [name, value] : values) {
    const std::string plain = "{{" + std::string(name) + "}}";
    replace_all(url, plain, value);
    const std::string encoded = percent_encode(value);
    // The opening and closing braces may differ in hex case, but the two braces of a pair may not:
    // `%7B%7Barch%7d%7d` is replaced, `%7B%7barch%7D%7D` is not.
    for (const char* open : {"%7B%7B", "%7b%7b"})
      for (const char* close : {"%7D%7D", "%7d%7d"})
        replace_all(url, open + std::string(name) + close, encoded);
  }
  return url;
}

// ---------------------------------------------------------------------------------------
// Checking

CheckResult evaluate_release(const Json& release, const UpdaterSettings& settings, const SemVer& current) {
  // A result with neither error nor update means that the program is up to date. Missing fields
  // are looked for before the versions are compared, so a manifest without a url is an error even
  // when its version is old.
  CheckResult result;
  if (!is_release_json(release)) {
    result.error = std::string(kNoReleaseJson);
    return result;
  }
  const auto version = *SemVer::parse(release["version"].get<std::string>());

  // The url and signature come from the platform entry when `platforms` is an object, else from
  // the top level; version, notes and date are read from the top level either way. The pointer
  // refers into `release`, so nothing is copied.
  const Json* source = &release;
  if (auto platforms = release.find("platforms"); platforms != release.end() && platforms->is_object()) {
    const std::string base = settings.target + "-" + settings.arch;
    const std::string full = base + "-" + settings.bundle_type;
    // The more specific key goes first: for `linux`, `x86_64` and `deb` that is
    // `linux-x86_64-deb`, then `linux-x86_64`. The fallback applies only when the first key is
    // absent; if it is there but not an object, the result is an error.
    auto entry = platforms->find(full);
    if (entry == platforms->end()) entry = platforms->find(base);
    if (entry == platforms->end() || !entry->is_object()) {
      result.error = "the platform `" + base + "` was not found in the response `platforms` object";
      return result;
    }
    source = &*entry;
  }
  auto url = source->find("url");
  if (url == source->end() || !url->is_string()) {
    result.error = "the `url` field was not set on the updater response";
    return result;
  }
  auto signature = source->find("signature");
  if (signature == source->end() || !signature->is_string()) {
    result.error = "the `signature` field was not set on the updater response";
    return result;
  }
  std::string url_error;
  if (!Url::parse(url->get<std::string>(), &url_error)) {
    result.error = "the `url` field of the updater response is not a URL: " + url_error;
    return result;
  }

  if (version.compare(current) <= 0) return result;  // not newer: no update

  Update update;
  update.current_version = current.to_string();
  update.version = version.to_string();
  // The return values can be ignored, because is_release_json has already refused members of
  // another type.
  optional_text(release, "notes", update.notes);
  optional_text(release, "pub_date", update.pub_date);
  update.download_url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  update.headers = settings.headers;
  update.raw = release;
  result.update = std::move(update);
  return result;
}

// Holds what check() and download() have in common. Time bounds and size limits differ between the
// two, so each sets its own on the returned request.
updater_http::Request Updater::base_request(const std::string& url, const HttpHeaders& headers) const {
  updater_http::Request request;
  request.url = url;
  request.headers = headers;
  request.trusted_cert_pem = settings_.trusted_cert_pem;
  request.trusted_cert_host = settings_.trusted_cert_host;
  request.connect_timeout = settings_.limits.connect;
  return request;
}

// Asks the endpoints in order until one settles the matter: a 204 means no update, and a valid
// manifest goes to evaluate_release. Failed transfers, other statuses, oversized bodies and
// unreadable manifests lead to the next endpoint. Their own errors are dropped, and kNoReleaseJson
// stands for them all when none is left.
CheckResult Updater::check() const {
  for (const auto& endpoint : settings_.endpoints) {
    updater_http::Request request = base_request(endpoint_url(endpoint), settings_.headers);
    request.headers.emplace_back("Accept", "application/json");
    request.total_timeout = settings_.limits.manifest_total;
    request.max_body = settings_.limits.manifest_max_bytes;
    request.too_large = "the release manifest is larger than " + std::to_string(request.max_body) + " bytes";

    long status = 0;
    std::string body;
    auto failed = updater_http::get(
        request,
        [&](const updater_http::Head& head) {
          // Returning false ends the transfer without an error from get(), so the status is saved
          // here and judged after the call.
          status = head.status;
          return status >= 200 && status < 300 && status != 204;
        },
        [&](std::span<const std::uint8_t> chunk) { body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); });
    if (failed) continue;  // a transport failure: try the next endpoint
    if (status == 204) return {};
    if (status < 200 || status >= 300) continue;
    // Unreadable JSON becomes a null value, which is_release_json refuses.
    Json release = read_json(body).value_or(Json());
    if (!is_release_json(release)) continue;
    // From here the answer is final: an error such as a missing platform is returned without
    // asking the remaining endpoints.
    return evaluate_release(release, settings_, current_);
  }
  CheckResult result;
  result.error = std::string(kNoReleaseJson);
  return result;
}

// ---------------------------------------------------------------------------------------
// Download, verification, installation

std::optional<std::string> Updater::download(const std::string& url, const HttpHeaders& headers,
                                             const ChunkFn& on_chunk) const {
  updater_http::Request request = base_request(url, headers);
  // A lowest speed over a time window ends a stalled download, whatever the size of the package.
  request.floor_bytes_per_sec = settings_.limits.download_floor_bytes_per_sec;
  request.floor_window = settings_.limits.download_floor_window;
  request.max_body = settings_.limits.package_max_bytes;
  request.too_large = "the update package is larger than " + std::to_string(request.max_body) + " bytes";
  updater_http::Head head;
  auto failed = updater_http::get(
      request,
      [&](const updater_http::Head& h) {
        // Kept outside the callback because each chunk is passed on with the announced length,
        // which may be absent, and because the status is needed once the transfer is over.
        head = h;
        return h.status >= 200 && h.status < 300;
      },
      [&](std::span<const std::uint8_t> chunk) { on_chunk(chunk, head.content_length); });
  if (failed) return failed;
  // A refused status makes get() stop without an error text, so it is turned into one here; a 404
  // ends in `404 Not Found`.
  if (head.status < 200 || head.status >= 300)
    return "`Download request failed with status: " + std::to_string(head.status) + " " +
           std::string(http_reason_phrase(head.status)) + "`";
  return std::nullopt;
}

std::optional<VerifiedPackage> Updater::verify(std::vector<std::uint8_t> package, std::string_view signature,
                                               const std::string& version, std::string* error) const {
  // The release manifest carries the base64 of the .minisig file; its plain text is
  // taken as well.
  std::string text;
  // The trimmed view picks the format and feeds the decoder, so line ends around the base64 do no
  // harm.
  std::string_view trimmed = signature;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.starts_with("untrusted comment:")) {
    text = std::string(signature);
  } else {
    auto decoded = minisign::base64_decode(trimmed);
    if (!decoded) return fail(error, "invalid signature: not base64"), std::nullopt;
    text.assign(decoded->begin(), decoded->end());
  }
  std::string parse_error;
  auto parsed = minisign::Signature::from_file_text(text, &parse_error);
  if (!parsed) return fail(error, parse_error), std::nullopt;
  // Has to come before the trusted comment is used, since its version counts as evidence only once
  // the signature has held.
  if (auto failed = minisign::verify(key_, *parsed, package)) return fail(error, *failed), std::nullopt;
  // The manifest that names the version is not signed; the trusted comment is. Without
  // this, an old signed package could be offered as a new release.
  const auto signed_version = trusted_comment_version(parsed->trusted_comment);
  if (!signed_version)
    return fail(error, "the signature names no version (its trusted comment has no single version: field)"),
           std::nullopt;
  // Compared as exact text and not as semantic versions, so `v1.2.0` does not match `1.2.0`.
  if (*signed_version != version)
    return fail(error, "the signature is for version " + *signed_version + ", not " + version), std::nullopt;
  // The package was taken by value and is moved on, so the result holds the very bytes that were
  // verified.
  return VerifiedPackage(std::move(package));
}

// Supplies the words for the error of download(), since the head it gets is used for status and
// length only. The views point at literals and stay valid for the whole run.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// ---------------------------------------------------------------------------------------
// The plugin

std::optional<std::string> UpdaterPlugin::initialize(App& app, const Json& config) {
  // Settings are read when an updater is built, so a bad value fails the check rather
  // than the start.
  config_ = config;
  // Certificate, host and version come from the app's manifest; from_json does not read them from
  // the plugin's config.
  trusted_cert_pem_ = app.manifest().trusted_cert_pem;
  trusted_cert_host_ = app.manifest().trusted_cert_host;
  version_ = app.manifest().package.version;
  remove_stale_replacements(running_program());
  return std::nullopt;
}

// Each call reads the stored config again and builds a new Updater, so a settings error shows up
// on every call.
std::optional<Updater> UpdaterPlugin::updater(std::string* error) const {
  auto settings = UpdaterSettings::from_json(config_, error);
  if (!settings) return std::nullopt;
  settings->trusted_cert_pem = trusted_cert_pem_;
  settings->trusted_cert_host = trusted_cert_host_;
  // Has to be set before the detection below, which reads it.
  settings->program = running_program();
  // Detection may start two outside programs, so it runs once per plugin and later calls reuse
  // packaging_. Concurrent callers wait here until the first has finished.
  std::call_once(packaging_once_, [this, &settings] { packaging_ = detect_packaging(settings->program); });
  return Updater::build(std::move(*settings), version_, error, packaging_);
}

}  // namespace trellis
