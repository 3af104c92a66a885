#include "trellis/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace trellis {

void fatal(std::string_view message) {
  // Raw writes: no locks, no allocation, safe while other threads hold anything.
  auto put = [](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(2, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  put(message.data(), message.size());
  put("\n", 1);
  std::_Exit(101);
}

}  // namespace trellis
