#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "install.h"
#include "trellis/updater.h"

extern char** environ;

namespace trellis {
namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
  return "failed to " + what + " `" + path.string() + "`: " + os_error_text(err);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int run_program(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Installs the bytes with the package manager. The manager runs with more rights than
// this process, so it reads them from a sealed memory file: once sealed, no process (of
// this user or any other) can change, grow or shrink it, and it was read back and found
// to hold the verified bytes. The manager opens it by /proc/<this pid>/fd/<n>, which stays
// valid while this process waits for it.
std::optional<std::string> install_with_manager(std::span<const std::uint8_t> bytes, std::vector<std::string> command,
                                                bool as_root, std::string_view failed) {
  const int fd = ::memfd_create("update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return "failed to hold the update package: " + os_error_text(errno);
  auto close_with = [fd](std::string text) {
    ::close(fd);
    return std::optional<std::string>(std::move(text));
  };
  if (!write_all(fd, bytes)) return close_with("failed to hold the update package: " + os_error_text(errno));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return close_with("failed to seal the update package: " + os_error_text(errno));
  // Someone may have written to it before the seal: what it holds now is what counts.
  std::vector<std::uint8_t> held(64 * 1024);
  std::size_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, held.data(), held.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return close_with("failed to read the sealed update package: " + os_error_text(errno));
    if (n == 0) break;
    if (at + static_cast<std::size_t>(n) > bytes.size() ||
        std::memcmp(held.data(), bytes.data() + at, static_cast<std::size_t>(n)) != 0)
      return close_with("the sealed update package differs from the verified one");
    at += static_cast<std::size_t>(n);
  }
  if (at != bytes.size()) return close_with("the sealed update package differs from the verified one");

  command.push_back("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd));
  if (!as_root) command.insert(command.begin(), "pkexec");  // asks for the password
  const bool ok = run_program(command, false) == 0;
  ::close(fd);
  if (!ok) return std::string(failed);
  return std::nullopt;
}

// The replacement of a file is written beside it under this name and six more characters.
std::string replacement_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".update-";
}

}  // namespace

std::optional<std::string> Updater::install(const VerifiedPackage& package) const {
  return install(package, ::geteuid() == 0);
}

std::optional<std::string> Updater::install(const VerifiedPackage& package, bool as_root) const {
  const auto bytes = package.bytes();
  switch (packaging_) {
    case Packaging::Deb:
      if (!is_package_of(packaging_, bytes)) return std::string(kNotADeb);
      return install_with_manager(bytes, {"dpkg", "-i"}, as_root, kDebInstallFailed);
    case Packaging::Rpm:
      if (!is_package_of(packaging_, bytes)) return std::string(kNotAnRpm);
      return install_with_manager(bytes, {"rpm", "-U", "--replacepkgs"}, as_root, kRpmInstallFailed);
    case Packaging::AppImage:
      if (!program_ || !program_->appimage) break;
      // Anything else in its place would leave a program that does not start.
      if (!is_package_of(packaging_, bytes)) return std::string(kNotAnAppImage);
      return replace_file_atomically(program_->file, bytes);
    case Packaging::Unknown: break;
  }
  return std::string(kInvalidBinaryFormat);
}

std::optional<std::string> replace_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_text("read", path, errno);
  if (!S_ISREG(st.st_mode)) return "failed to replace `" + path.string() + "`: not a regular file";

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / (replacement_prefix(path) + "XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno_text("create a file next to", path, errno);

  auto abandon = [&](const std::string& what) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return errno_text(what, path, err);
  };
  if (!write_all(fd, bytes)) return abandon("write the new");
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon("set the mode of the new");
  if (::fsync(fd) != 0) return abandon("flush the new");
  if (::close(fd) != 0) {
    fd = -1;
    return abandon("close the new");
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("replace");

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

void remove_stale_replacements(const std::optional<RunningProgram>& program) {
  if (program && program->appimage)
    remove_stale_temporaries(program->file.parent_path(), replacement_prefix(program->file));
}

}  // namespace trellis
