/*
 * Produces small test pictures as byte strings and turns PNG bytes back into pixels. make_image
 * fills one RGB buffer and passes it to the encoder of the requested format: stb for PNG, JPEG and
 * BMP, libwebp for WebP, libtiff for TIFF. GIF alone bypasses the buffer and comes from a fixed
 * byte array. The stb code is compiled into this file with static linkage, so its symbols cannot
 * clash with another copy in the program.
 */
#include "notes/test_images.hpp"

#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/test_support.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace corvane::notes_test {

namespace {

// stb hands over the encoded bytes in several calls, so each piece must be appended; ctx is the
// std::string given to the writer.
void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A 1×1 GIF.
constexpr unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                  0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                  0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

}  // namespace

std::string make_image(ImageFormat format, int w, int h) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows follow each other without padding: with w = 4, the pixel x = 2, y = 1 starts at (1 *
      // 4 + 2) * 3 = 18.
      auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // Spreads 0 to 255 over the width: w = 5 gives 0, 63, 127, 191, 255. A width of one divides
      // by 1 instead of 0.
      p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<unsigned char>((x * 7 + y * 13) & 0xFF);
    }
  std::string out;
  switch (format) {
    case ImageFormat::Png:
      stbi_write_png_to_func(append, &out, w, h, 3, rgb.data(), w * 3);
      break;
    case ImageFormat::Jpeg:
      stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90);
      break;
    case ImageFormat::Bmp:
      stbi_write_bmp_to_func(append, &out, w, h, 3, rgb.data());
      break;
    case ImageFormat::Gif:
      out.assign(reinterpret_cast<const char*>(kGif), sizeof kGif);
      break;
    case ImageFormat::Webp: {
      uint8_t* data = nullptr;
      std::size_t n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &data);
      out.assign(reinterpret_cast<const char*>(data), n);
      // libwebp allocated the buffer, so its own function frees it, after the copy into out.
      WebPFree(data);
      break;
    }
    case ImageFormat::Tiff: {
      support::TempDir dir;
      auto path = dir.path() / "x.tif";
      TIFF* t = TIFFOpen(path.c_str(), "w");
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
      for (int y = 0; y < h; ++y) TIFFWriteScanline(t, &rgb[static_cast<std::size_t>(y) * w * 3], y, 0);
      // Closing writes the TIFF directory, so the file can only be read back after this.
      TIFFClose(t);
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out = ss.str();
      break;
    }
  }
  return out;
}

std::string decode_png_rgba(const std::string& png, int& w, int& h) {
  int comp = 0;
  // The final 4 forces four channels whatever the PNG holds, which is why the result takes w * h *
  // 4 bytes.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &comp, 4);
  if (!px) return {};
  std::string out(reinterpret_cast<const char*>(px), static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return out;
}

}  // namespace corvane::notes_test
