#pragma once
// Pictures of the DOCX export: PNG, JPEG, GIF, BMP (stb_image), WebP (libwebp) and TIFF (libtiff) in,
// PNG (libpng, fast level) out.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::notes {

// Bytes that are no picture of an accepted format, or one larger than kMaxPicturePixels.
struct PictureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel size read from the header alone; throws PictureError.
PictureSize probe_picture(std::string_view bytes);
// The picture decoded and stored as PNG; throws PictureError.
std::string picture_to_png(std::string_view bytes);

}  // namespace corvane::notes
