#include "trellis/downloads.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal.h"
#include "trellis/acl.h"
#include "trellis/app.h"

namespace trellis {
namespace downloads {
namespace {

namespace fs = std::filesystem;

// The length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
std::size_t sequence_length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// At most max bytes of text, cut before a character, never inside one.
std::string cut(const std::string& text, std::size_t max) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + sequence_length(static_cast<unsigned char>(text[end]));
    if (next > max) break;
    end = next;
  }
  return text.substr(0, end);
}

// Where the extension starts ("report.pdf" at 6), or npos: a leading dot starts none.
std::size_t extension_at(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

// Copies into a file that this call creates; EEXIST when the name is taken.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) {
    ::unlink(to.c_str());  // the file this call created
    return err;
  }
  ::unlink(from.c_str());
  return 0;
}

// Moves without replacing anything: 0, EEXIST when the name is taken, or the error.
// Folders that know no atomic no-replace rename (some network and FAT mounts) get a
// hard link, or at last a copy into a newly created file.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  return copy_exclusive(from, to);
}

bool is_local(const Url& frontend, std::string_view address) {
  const auto url = Url::parse(address);
  return url && is_local_page(frontend, *url);
}

}  // namespace

fs::path folder(const fs::path& home, const char* xdg_download) {
  if (xdg_download && *xdg_download) {
    const fs::path configured = fs::path(xdg_download).lexically_normal();
    std::error_code ec;
    const bool is_home = configured == home.lexically_normal() || fs::equivalent(configured, home, ec);
    if (configured.is_absolute() && !is_home) return configured;
  }
  return home / "Downloads";
}

std::string safe_name(std::string_view suggested) {
  char* valid = g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size()));
  std::string text = valid;
  g_free(valid);
  const std::size_t slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);

  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F, the second block of control characters.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    name += text[i];
  }
  const std::size_t first = name.find_first_not_of(". ");
  name = first == std::string::npos ? "" : name.substr(first);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return "download";
  if (name.size() <= kMaxNameBytes) return name;

  const std::size_t dot = extension_at(name);
  const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
  return cut(name.substr(0, name.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
}

std::string numbered_name(const std::string& name, int n) {
  if (n == 0) return name;
  const std::size_t dot = extension_at(name);
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::optional<fs::path> place(const fs::path& file, const fs::path& folder, const std::string& name,
                              std::string* error) {
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    const fs::path target = folder / numbered_name(name, n);
    const int err = move_no_replace(file, target);
    if (err == 0) return target;
    if (err != EEXIST) {
      if (error) *error = os_error_text(err);
      return std::nullopt;
    }
  }
  if (error) *error = "no free name for " + name;
  return std::nullopt;
}

bool started_by_own_document(const Initiator& who, const Url& frontend) {
  if (!who.from_window || !is_local(frontend, who.page)) return false;
  const auto address = Url::parse(who.address);
  if (!address) return false;
  // Made in the page: no origin, no request, nothing that names who made it.
  if (address->scheme == "data") return true;
  // "blob:" + the origin of the document that made it.
  if (address->scheme == "blob") return is_local(frontend, address->path);
  if (address->scheme != "http" && address->scheme != "https") return false;
  if (!is_local_page(frontend, *address)) return false;
  // The engine sets both; a page sets neither. A document of an opaque origin (a data:
  // or sandboxed frame) is "cross-site" to every address and sends no referrer.
  if (who.fetch_site) return *who.fetch_site == "same-origin";
  if (who.referrer && !who.referrer->empty()) return is_local(frontend, *who.referrer);
  return true;
}

}  // namespace downloads

namespace {

namespace fs = std::filesystem;

// One download the platform looks after, held by the download object itself.
struct Transfer {
  fs::path folder;   // where it is saved
  fs::path staging;  // the private folder in it that the engine writes into
  std::string name;  // the safe name, in both
  bool refused = false;
  bool failed = false;

  // Everything in the private folder is ours.
  void clean() {
    if (staging.empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    staging.clear();
  }
};

std::optional<std::string> request_header(WebKitDownload* download, const char* name) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  if (t->refused) return TRUE;
  t->folder = downloads::folder(g_get_home_dir(), g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  std::string staging = (t->folder / ".download-XXXXXX").string();
  if (g_mkdir_with_parents(t->folder.c_str(), 0700) != 0 || !g_mkdtemp_full(staging.data(), 0700)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  t->staging = staging;
  t->name = downloads::safe_name(suggested ? suggested : "");
  gchar* uri = g_filename_to_uri((t->staging / t->name).c_str(), nullptr, nullptr);
  if (!uri) {
    t->clean();
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void failed(WebKitDownload*, GError*, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  t->failed = true;
  t->clean();
}

void finished(WebKitDownload*, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  if (!t->failed && !t->refused && !t->staging.empty())
    (void)downloads::place(t->staging / t->name, t->folder, t->name);
  t->clean();
}

void started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<App*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  downloads::Initiator who;
  who.from_window = view && !app->label_of(view).empty();
  if (const char* page = view ? webkit_web_view_get_uri(view) : nullptr) who.page = page;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* address = webkit_uri_request_get_uri(request)) who.address = address;
  who.fetch_site = request_header(download, "Sec-Fetch-Site");
  who.referrer = request_header(download, "Referer");

  auto* t = new Transfer();
  t->refused = !downloads::started_by_own_document(who, app->manifest().frontend);
  g_object_set_data_full(G_OBJECT(download), "trellis-transfer", t, [](gpointer p) {
    auto* transfer = static_cast<Transfer*>(p);
    transfer->clean();
    delete transfer;
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), t);
  g_signal_connect(download, "failed", G_CALLBACK(failed), t);
  g_signal_connect(download, "finished", G_CALLBACK(finished), t);
  if (t->refused) webkit_download_cancel(download);
}

}  // namespace

void downloads_install(App& app) { g_signal_connect(app.web_context(), "download-started", G_CALLBACK(started), &app); }

}  // namespace trellis
