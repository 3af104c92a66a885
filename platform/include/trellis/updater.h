#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trellis/app.h"
#include "trellis/json.h"
#include "trellis/minisign.h"
#include "trellis/program.h"
#include "trellis/semver.h"

namespace trellis {

namespace updater_http {
struct Request;
}

inline constexpr std::string_view kUpdaterUserAgent = "trellis-plugin-updater/2.14.0";
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kDebInstallFailed = "Failed to install .deb package";
inline constexpr std::string_view kRpmInstallFailed = "Failed to install .rpm package";
inline constexpr std::string_view kNotAnAppImage = "the update package is not an AppImage";
inline constexpr std::string_view kNotADeb = "the update package is not a .deb package";
inline constexpr std::string_view kNotAnRpm = "the update package is not an .rpm package";

// How the running program was installed. Unknown cannot update itself.
enum class Packaging { AppImage, Deb, Rpm, Unknown };

// The program runs as an AppImage: AppImage; else its file belongs to a dpkg package
// (`dpkg-query -S`): Deb; else to an rpm package (`rpm -qf`): Rpm; else (or without a
// program) Unknown. The tools are found on PATH.
Packaging detect_packaging(const std::optional<RunningProgram>& program);

// Whether the bytes are of the packaging's kind: an AppImage is an ELF file with the
// type-2 magic "AI\x02" at offset 8, a deb starts with "!<arch>\ndebian-binary", an rpm
// with the rpm lead magic. Unknown: never.
bool is_package_of(Packaging packaging, std::span<const std::uint8_t> bytes);

// The value of the `version:` field of a minisign trusted comment, whose fields are
// `key:value` texts separated by spaces or tabs ("version:1.7.0 file:Zephyn.AppImage").
// None without such a field, or with more than one.
std::optional<std::string> trusted_comment_version(std::string_view comment);

// The {{bundle_type}} value: "appimage", "deb" or "rpm" (Unknown: "appimage").
std::string_view bundle_type_name(Packaging packaging);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Bounds of the updater's requests, so that no server can hold a check or a download, or
// fill the memory. Only tests change them.
struct UpdaterLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // A release manifest request, redirects included, ends within this.
  std::chrono::milliseconds manifest_total{std::chrono::seconds(30)};
  std::uint64_t manifest_max_bytes = std::uint64_t{1} << 20;
  // A download slower than this many bytes a second over the window fails.
  long download_floor_bytes_per_sec = 1024;
  std::chrono::seconds download_floor_window{30};
  std::uint64_t package_max_bytes = std::uint64_t{1} << 30;
};

// What the updater is built from: the plugin settings plus what the platform knows.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  HttpHeaders headers;                 // extra request headers of the download
  // A certificate trusted, instead of the system's, for requests to this host alone
  // ("host" or "host:port"); empty: the system's certificates everywhere.
  std::string trusted_cert_pem;
  std::string trusted_cert_host;
  // The running build, for the endpoint placeholders and the platform entry.
  std::string target = "linux";
  std::string arch = "x86_64";
  // Set by Updater::build from the detected packaging.
  std::string bundle_type = "appimage";
  // The program to update; none: running_program().
  std::optional<RunningProgram> program;
  UpdaterLimits limits;

  // Reads "endpoints" (array of texts) and "pubkey" (text) of the plugin settings; other
  // members (such as "windows") belong to other platforms' installers. Null: empty.
  static std::optional<UpdaterSettings> from_json(const Json& config, std::string* error = nullptr);
};

// A newer release found by a check.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // as the release manifest carries it
  HttpHeaders headers;    // the settings' request headers
  Json raw;               // the release manifest
};

// Outcome of a check: an error text, or an update, or neither (no update).
struct CheckResult {
  std::optional<std::string> error;
  std::optional<Update> update;
};

// Package bytes whose signature has been verified, for the version asked for. Only
// Updater::verify makes one, so nothing unverified can reach install().
class VerifiedPackage {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

// Called for each body chunk as it arrives, with the answer's Content-Length (none when
// absent or not a plain unsigned number).
using ChunkFn = std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  // Fails with kNoEndpoints without endpoints, and when an endpoint is no https URL or
  // the key does not parse. The packaging, for the placeholders and install(), is
  // detected from the settings' program unless given (detection starts the package
  // managers' queries).
  static std::optional<Updater> build(UpdaterSettings settings, SemVer current, std::string* error = nullptr,
                                      std::optional<Packaging> packaging = std::nullopt);

  const UpdaterSettings& settings() const { return settings_; }
  const SemVer& current_version() const { return current_; }
  Packaging packaging() const { return packaging_; }

  // An endpoint template with {{current_version}}, {{target}}, {{arch}} and
  // {{bundle_type}} filled in, in plain and percent-encoded form.
  std::string endpoint_url(std::string_view endpoint) const;

  // Asks the endpoints in order; each call asks the server anew. An endpoint whose
  // answer passes the time bound or the size limit, or redirects away from https,
  // counts as failed.
  CheckResult check() const;

  // GETs the https address with the headers and the updater's user agent, streaming the
  // body, within the speed floor and the package size limit. Returns the error text, or
  // none once the whole body has arrived.
  std::optional<std::string> download(const std::string& url, const HttpHeaders& headers, const ChunkFn& on_chunk) const;

  // Verifies the package against the release manifest's signature (the base64 of the
  // .minisig file, or the file's text itself), whose trusted comment must name
  // `version` in its `version:` field.
  std::optional<VerifiedPackage> verify(std::vector<std::uint8_t> package, std::string_view signature,
                                        const std::string& version, std::string* error = nullptr) const;

  // Installs a verified package of the running packaging's kind (else the kNot* texts,
  // and nothing is touched): replaces the AppImage file; a deb or rpm goes through
  // `dpkg -i` or `rpm -U --replacepkgs`, under pkexec unless the process is root, which
  // read it from a sealed memory file that no other process can change. Without a
  // packaging: kInvalidBinaryFormat. Returns the error text.
  std::optional<std::string> install(const VerifiedPackage& package) const;
  std::optional<std::string> install(const VerifiedPackage& package, bool as_root) const;

 private:
  Updater(UpdaterSettings settings, SemVer current, minisign::PublicKey key)
      : settings_(std::move(settings)), current_(std::move(current)), key_(key) {}
  // A request to the address with the settings' certificate choice and connect bound.
  updater_http::Request base_request(const std::string& url, const HttpHeaders& headers) const;
  UpdaterSettings settings_;
  SemVer current_;
  minisign::PublicKey key_;
  Packaging packaging_ = Packaging::Unknown;
  std::optional<RunningProgram> program_;
};

// Evaluates a release manifest against the running version (no network).
CheckResult evaluate_release(const Json& release, const UpdaterSettings& settings, const SemVer& current);

// Replaces the file with the bytes atomically: a temporary file in the same folder with
// the same mode, flushed, renamed over it, then the folder flushed. Returns the error text.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Removes what a replacement of the running AppImage that was killed before its rename
// left beside it; nothing for a program that is not an AppImage.
void remove_stale_replacements(const std::optional<RunningProgram>& program);

// The canonical reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// The updater plugin: keeps its settings and builds an updater on request.
class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  std::optional<std::string> initialize(App& app, const Json& config) override;
  const Json& config() const { return config_; }

  // A fresh updater from the settings, the manifest's trusted certificate, the running
  // program and the running version.
  std::optional<Updater> updater(std::string* error = nullptr) const;

 private:
  Json config_;
  std::string trusted_cert_pem_;
  std::string trusted_cert_host_;
  SemVer version_;
  // Found once: how the running program was installed does not change while it runs.
  mutable std::once_flag packaging_once_;
  mutable Packaging packaging_ = Packaging::Unknown;
};

}  // namespace trellis
