#pragma once
// Downloads of the pages in the platform's web views. The engine's own handling would
// write under the server's name into the home folder, and on a name that exists it fails
// and deletes the file that was there; the platform decides where every download goes.
//
// A download is saved in the user's download folder under its suggested name made safe,
// or the first free "name (n).ext" when that name is taken: the engine writes into a
// private folder inside it, and only a finished download is moved out, never over an
// existing file. A failed or cancelled one leaves nothing behind. One that no document of
// the application's own started, as far as the engine tells, is refused.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "trellis/url.h"

namespace trellis::downloads {

inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr int kMaxNumberedNames = 1000;

// The folder downloads are saved in: the user's XDG download folder, unless none is
// configured or it is the home folder itself; then "Downloads" in the home folder.
std::filesystem::path folder(const std::filesystem::path& home, const char* xdg_download);

// The suggested name made safe to create: valid UTF-8, its last path part only, without
// control characters, without leading dots and spaces or trailing spaces, at most
// kMaxNameBytes bytes (the extension kept); "download" when nothing is left.
std::string safe_name(std::string_view suggested);

// The name for the n-th try: n = 0 the name itself, else "stem (n).ext".
std::string numbered_name(const std::string& name, int n);

// Moves a finished file into the folder under name or, when that is taken, the first
// free numbered name (kMaxNumberedNames tries); an existing file is never replaced or
// opened. The path it now has, or nullopt and *error (the file stays where it was).
std::optional<std::filesystem::path> place(const std::filesystem::path& file, const std::filesystem::path& folder,
                                           const std::string& name, std::string* error = nullptr);

// What the engine tells about who started a download.
struct Initiator {
  bool from_window = false;                // it belongs to a web view of one of the windows
  std::string page;                        // that web view's current (top-level) address
  std::string address;                     // the download's own address
  std::optional<std::string> fetch_site;   // its request's Sec-Fetch-Site, which the engine sets
                                           // for navigations: the initiator's origin against it
  std::optional<std::string> referrer;     // its request's Referer
};

// Whether a document of the application's own (a local page, as the front-end address
// defines them) started the download, as far as the engine tells. Refused: no window of
// ours; a top-level page that is not local; an http(s) address off the local origin, or
// on it with fetch metadata of another initiator or a referrer that is not local; a blob:
// address of another origin; any other scheme. A data: address, or a local one without
// fetch metadata and referrer, tells nothing of its initiator and is taken.
bool started_by_own_document(const Initiator& who, const Url& frontend);

}  // namespace trellis::downloads
