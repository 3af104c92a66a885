#include <array>

#include "zephyn/manifest.h"

namespace zephyn {
namespace {

// The icon is drawn at compile time: a violet rounded square with a white "Z", 4 x 4
// samples per pixel for smooth edges. The corners are filled with a dark tone instead of
// being transparent, so every pixel is opaque.
struct Rgb {
  int r, g, b;
};

constexpr Rgb kCorner{30, 27, 58};
constexpr Rgb kTop{109, 93, 252};
constexpr Rgb kBottom{59, 55, 200};
constexpr Rgb kLetter{255, 255, 255};

// Coordinates in eighths of a pixel; the icon spans 0..256.
constexpr bool inside_square(int u, int v) {
  constexpr int r = 56, lo = r, hi = 256 - r;
  const int cx = u < lo ? lo : u > hi ? hi : u;
  const int cy = v < lo ? lo : v > hi ? hi : v;
  return (u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r;
}

constexpr bool inside_letter(int u, int v) {
  if (u < 64 || u >= 192) return false;
  if ((v >= 64 && v < 96) || (v >= 160 && v < 192)) return true;
  if (v < 96 || v >= 160) return false;
  const int shift = (v - 96) * 88;  // the diagonal runs from top right to bottom left
  return 64 * u >= 152 * 64 - shift && 64 * u < 192 * 64 - shift;
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    const Rgb fill{kTop.r + (kBottom.r - kTop.r) * y / (kIconSize - 1),
                   kTop.g + (kBottom.g - kTop.g) * y / (kIconSize - 1),
                   kTop.b + (kBottom.b - kTop.b) * y / (kIconSize - 1)};
    for (int x = 0; x < kIconSize; ++x) {
      int r = 0, g = 0, b = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const int u = x * 8 + sx * 2 + 1, v = y * 8 + sy * 2 + 1;
          const Rgb c = !inside_square(u, v) ? kCorner : inside_letter(u, v) ? kLetter : fill;
          r += c.r;
          g += c.g;
          b += c.b;
        }
      const auto at = static_cast<std::size_t>((y * kIconSize + x) * 4);
      px[at] = static_cast<std::uint8_t>(r / 16);
      px[at + 1] = static_cast<std::uint8_t>(g / 16);
      px[at + 2] = static_cast<std::uint8_t>(b / 16);
      px[at + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = draw_icon();

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() { return kIconPixels; }

}  // namespace zephyn
