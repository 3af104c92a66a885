/*
 * Works out how the running program was packaged, checks whether given bytes have the form of a
 * packaging, and names its bundle type. Detection asks the system's package tools, while the byte
 * check looks only at leading magic bytes. A program that is not recognised stays Unknown, which
 * no bytes match but which shares the AppImage bundle name.
 */
#include <cstring>

#include "install.h"
#include "trellis/updater.h"

namespace trellis {
namespace {

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

}  // namespace

Packaging detect_packaging(const std::optional<RunningProgram>& program) {
  if (!program) return Packaging::Unknown;
  if (program->appimage) return Packaging::AppImage;
  const std::string file = program->file.string();
  // Exit code 0 means that a package owns this path; other results fall through to rpm and then to
  // Unknown.
  if (run_program({"dpkg-query", "-S", file}, true) == 0) return Packaging::Deb;
  if (run_program({"rpm", "-qf", file}, true) == 0) return Packaging::Rpm;
  return Packaging::Unknown;
}

bool is_package_of(Packaging packaging, std::span<const std::uint8_t> bytes) {
  switch (packaging) {
    case Packaging::AppImage:
      return starts_with_bytes(bytes, 0, "\177ELF") && starts_with_bytes(bytes, 8, std::string_view("AI\x02", 3));
    case Packaging::Deb: return starts_with_bytes(bytes, 0, "!<arch>\ndebian-binary");
    case Packaging::Rpm: return starts_with_bytes(bytes, 0, "\xed\xab\xee\xdb");
    case Packaging::Unknown: break;
  }
  return false;
}

std::string_view bundle_type_name(Packaging packaging) {
  switch (packaging) {
    case Packaging::Deb: return "deb";
    case Packaging::Rpm: return "rpm";
    case Packaging::AppImage:
    case Packaging::Unknown: break;
  }
  return "appimage";
}

}  // namespace trellis
