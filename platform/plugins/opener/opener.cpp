#include "trellis/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "core/internal.h"

#include "trellis/args.h"
#include "trellis/acl.h"
#include "trellis/url.h"

extern char** environ;

namespace trellis {
namespace opener {
namespace {

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool mentions_wsl(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = g_ascii_tolower(c);
  return lower.find("microsoft") != std::string::npos || text.find("WSL") != std::string::npos;
}

// The launcher is our child: something must collect its exit status or it stays a
// zombie for our whole lifetime. A thread blocked in waitpid() on that one pid does it
// without touching other children (GLib's child watches, the restart helper); most
// launchers hand over to the real handler and end within moments.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit, which is harmless.
  }
}

// Starts argv detached: own session, standard streams on /dev/null, no descriptor of
// ours beyond them, default signal handling and an empty signal mask (the calling
// thread's mask and ignored signals would otherwise be inherited by the handler).
// 0 or the errno of the failed start.
int spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (!rc) rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) reap_in_background(pid);
  return rc;
}

}  // namespace

bool running_under_wsl() {
  const char* distro = std::getenv("WSL_DISTRO_NAME");
  if (distro != nullptr && *distro != '\0') return true;
  // The kernel does not change while we run.
  static const bool kernel_says =
      mentions_wsl(read_small_file("/proc/sys/kernel/osrelease")) || mentions_wsl(read_small_file("/proc/version"));
  return kernel_says;
}

std::vector<std::vector<std::string>> launchers_for(const std::string& target, bool wsl) {
  std::vector<std::vector<std::string>> list;
  // wslview (wslu) hands URLs and Linux paths alike to the Windows default handler,
  // translating paths; explorer.exe would need a Windows path.
  if (wsl) list.push_back({"wslview", target});
  list.push_back({"xdg-open", target});
  list.push_back({"gio", "open", target});
  list.push_back({"gnome-open", target});
  list.push_back({"kde-open", "--", target});
  return list;
}

bool asks_to_attach_files(const Url& url) {
  if (url.scheme != "mailto" || !url.query) return false;
  std::string_view rest = *url.query;
  while (true) {
    const std::size_t amp = rest.find('&');
    std::string_view field = rest.substr(0, amp);
    std::string name(field.substr(0, field.find('=')));
    if (char* decoded = g_uri_unescape_string(name.c_str(), nullptr)) {
      name = decoded;
      g_free(decoded);
    }
    for (char& c : name) c = g_ascii_tolower(c);
    const auto first = name.find_first_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name == "attach" || name == "attachment") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> open(const std::string& target) {
  std::string last_error = "no launcher to try";
  for (const auto& argv : launchers_for(target, running_under_wsl())) {
    int err = spawn_detached(argv);
    if (err == 0) return std::nullopt;
    last_error = os_error_text(err);
  }
  return last_error;
}

std::optional<std::string> open_path(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty()) return "Failed to open path: " + os_error_text(ENOENT);
  if (::stat(path.c_str(), &st) != 0) return "Failed to open path: " + os_error_text(errno);
  // Absolute, so that no launcher can take a relative name for an option.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return "Failed to open path: " + ec.message();
  return open(full.string());
}

}  // namespace opener

namespace {

// "paths": [..] or "path": ".." of reveal_item_in_dir.
std::optional<std::string> read_paths(const Invoke& call, std::vector<std::string>* out) {
  if (const Json* paths = args::member(call, "paths")) {
    if (!paths->is_array()) return args::wrong_type(call, "paths", *paths, "a sequence");
    for (const auto& p : *paths) {
      if (!p.is_string()) return args::wrong_type(call, "paths", p, "a string");
      out->push_back(p.get<std::string>());
    }
    return std::nullopt;
  }
  std::string one;
  if (args::member(call, "path") == nullptr) return args::missing(call, "paths");
  if (auto failed = args::read_string(call, "path", &one)) return failed;
  out->push_back(std::move(one));
  return std::nullopt;
}

std::optional<std::string> reveal(const std::vector<std::string>& items) {
  std::vector<std::filesystem::path> folders;
  std::set<std::filesystem::path> seen;
  for (const auto& item : items) {
    struct stat st;
    if (item.empty()) return "Failed to open path: " + std::error_code(ENOENT, std::generic_category()).message();
    if (::stat(item.c_str(), &st) != 0)
      return "Failed to open path: " + std::error_code(errno, std::generic_category()).message();
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(item, ec).lexically_normal();
    if (ec) return "Failed to open path: " + ec.message();
    if (full.has_filename()) full = full.parent_path();
    else full = full.parent_path().parent_path();  // "/a/b/" names b: reveal it in /a
    if (full.empty()) full = "/";
    if (seen.insert(full).second) folders.push_back(full);
  }
  for (const auto& folder : folders)
    if (auto failed = opener::open_path(folder)) return failed;
  return std::nullopt;
}

void answer(const Invoke& call, const std::optional<std::string>& failed) {
  if (failed) call.reject(*failed);
  else call.resolve("null");
}

}  // namespace

bool OpenerPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  if (command == "open_url") {
    std::string url;
    if (auto failed = args::read_string(call, "url", &url)) {
      call.reject(*failed);
      return true;
    }
    auto parsed = Url::parse(url);
    if (!parsed || !scope_allows_url(app.manifest().grants, "opener", *parsed) ||
        opener::asks_to_attach_files(*parsed)) {
      call.reject("Not allowed to open url " + url);
      return true;
    }
    // What was checked, not what the page wrote: a launcher may read the text differently.
    answer(call, opener::open(parsed->text));
    return true;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> items;
    if (auto failed = read_paths(call, &items)) {
      call.reject(*failed);
      return true;
    }
    answer(call, reveal(items));
    return true;
  }
  return false;
}

}  // namespace trellis
